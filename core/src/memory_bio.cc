#include "memory_bio.h"

#include <algorithm>
#include <climits>

#include "lib.h"
#include "pipe_bio.h"

namespace velk {

Result<std::unique_ptr<MemoryBio>> MemoryBio::create() {
  library_init();
  // An empty pipe asks for a retry instead of reporting end of stream, so
  // the TLS layer reports WantRead.
  bssl::UniquePtr<BIO> bio(new_pipe_bio());
  if (!bio) return error_from_queue("BIO_new");
  return std::unique_ptr<MemoryBio>(new MemoryBio(std::move(bio)));
}

size_t MemoryBio::pending() const { return BIO_pending(bio_.get()); }

Result<Buffer> MemoryBio::read(std::optional<int64_t> limit) {
  Buffer out;
  if (Status s = read_into(limit, out); !s) return s.take_error();
  return out;
}

Status MemoryBio::read_into(std::optional<int64_t> limit, Buffer& out) {
  out.clear();
  size_t size = pending();
  if (limit && *limit >= 0) size = std::min<size_t>(size, static_cast<uint64_t>(*limit));
  size = std::min<size_t>(size, INT_MAX);
  if (size == 0) return Ok{};  // an empty pipe is never read: no retry, no error
  out.resize(size);
  const int n = BIO_read(bio_.get(), out.data(), static_cast<int>(size));
  if (n < 0 && BIO_should_retry(bio_.get())) {
    out.clear();  // another reader of the same pipe emptied it first
    return Ok{};
  }
  if (n < 0) return error_from_queue("BIO_read (MemoryBIO)");
  out.resize(std::min<size_t>(size, static_cast<size_t>(n)));
  return Ok{};
}

Result<size_t> MemoryBio::write(std::string_view data) {
  if (eof_written_) return CoreError::usage("cannot write to a MemoryBIO after write_eof() was called");
  if (data.empty()) return size_t{0};
  const int n = BIO_write(bio_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
  if (n < 0) return error_from_queue("BIO_write (MemoryBIO)");
  return static_cast<size_t>(n);
}

}  // namespace velk
