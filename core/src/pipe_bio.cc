#include "pipe_bio.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace velk {
namespace {

struct Pipe {
  std::vector<uint8_t> bytes;
  size_t head = 0;  // bytes before |head| have been read

  size_t pending() const { return bytes.size() - head; }

  // Drops the read prefix once it outweighs what is left, so memory stays
  // bounded and every byte is moved at most a constant number of times.
  void compact() {
    if (head == bytes.size()) {
      bytes.clear();
      head = 0;
    } else if (head >= 4096 && head >= pending()) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

Pipe* pipe_of(BIO* bio) { return static_cast<Pipe*>(BIO_get_data(bio)); }

int pipe_read(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  Pipe* pipe = pipe_of(bio);
  if (len <= 0) return 0;
  if (pipe->pending() == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(pipe->pending(), static_cast<size_t>(len));
  std::memcpy(out, pipe->bytes.data() + pipe->head, n);
  pipe->head += n;
  pipe->compact();
  return static_cast<int>(n);
}

int pipe_write(BIO* bio, const char* in, int len) {
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  Pipe* pipe = pipe_of(bio);
  pipe->bytes.insert(pipe->bytes.end(), in, in + len);
  return len;
}

long pipe_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(std::min<size_t>(pipe_of(bio)->pending(), LONG_MAX));
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int pipe_create(BIO* bio) {
  BIO_set_data(bio, new Pipe);
  BIO_set_init(bio, 1);
  return 1;
}

int pipe_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  delete pipe_of(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

const BIO_METHOD* pipe_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velk pipe");
    if (m == nullptr || !BIO_meth_set_read(m, pipe_read) || !BIO_meth_set_write(m, pipe_write) ||
        !BIO_meth_set_ctrl(m, pipe_ctrl) || !BIO_meth_set_create(m, pipe_create) ||
        !BIO_meth_set_destroy(m, pipe_destroy)) {
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* new_pipe_bio() {
  const BIO_METHOD* method = pipe_method();
  return method ? BIO_new(method) : nullptr;
}

}  // namespace velk
