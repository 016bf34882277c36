#include "keylog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <openssl/ssl.h>

#include "alloc_failure.h"
#include "registry.h"

namespace velk {

Result<std::shared_ptr<KeylogWriter>> KeylogWriter::open(std::string_view path) {
  const std::string prefix = "keylog_filename: could not open " + std::string(path) + ": ";
  if (path.find('\0') != std::string_view::npos) {
    return CoreError::protocol(prefix + "file name contained an unexpected NUL byte");
  }
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return CoreError::protocol(prefix + std::strerror(err) + " (os error " + std::to_string(err) + ")");
  }
  return std::shared_ptr<KeylogWriter>(new KeylogWriter(fd));
}

KeylogWriter::~KeylogWriter() { ::close(fd_); }

void KeylogWriter::write_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // key logging never fails a handshake
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void keylog_callback(const SSL* ssl, const char* line) {
  if (ssl == nullptr || line == nullptr) return;
  const SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  if (ctx == nullptr) return;
  if (auto writer = keylog_registry().get(ctx)) {
    try {
      writer->write_line(line);
    } catch (const std::bad_alloc&) {
      note_allocation_failure();
    }
  }
}

}  // namespace velk
