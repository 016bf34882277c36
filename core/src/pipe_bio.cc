#include "pipe_bio.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <new>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "alloc_failure.h"

namespace velk {
namespace {

// Written bytes are kept as a queue of fixed-size chunks: a read copies out
// of the front chunks and drops them, and nothing already buffered is ever
// moved. Emptied chunks are kept for reuse, so a steady stream of transfers
// does not keep allocating and releasing large blocks.
//
// Every operation takes the pipe's own lock, innermost of all locks: one
// thread may feed a pipe while another drives the connection that drains it.
struct Pipe {
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kSpares = 16;

  std::mutex mu;
  std::deque<std::vector<uint8_t>> chunks;
  std::vector<std::vector<uint8_t>> spares;
  size_t front_read = 0;  // bytes of chunks.front() already read
  size_t pending = 0;

  // All or nothing: every chunk the bytes need is allocated before the
  // first byte is copied, so a failed allocation writes nothing.
  void write(const uint8_t* in, size_t len) {
    const size_t room = chunks.empty() ? 0 : kChunk - chunks.back().size();
    // The first chunk to fill: the old back if it has room, else the first new one.
    size_t at = chunks.size() - (room > 0 ? 1 : 0);
    std::vector<std::vector<uint8_t>> fresh;
    fresh.reserve((len - std::min(len, room) + kChunk - 1) / kChunk);
    for (size_t space = room; space < len; space += kChunk) fresh.push_back(new_chunk());
    for (auto& chunk : fresh) chunks.push_back(std::move(chunk));  // an unused empty chunk is harmless
    pending += len;
    for (; len > 0; at++) {
      std::vector<uint8_t>& chunk = chunks[at];
      const size_t n = std::min(len, kChunk - chunk.size());
      chunk.insert(chunk.end(), in, in + n);  // within the chunk's reserved capacity
      in += n;
      len -= n;
    }
  }

  std::vector<uint8_t> new_chunk() {
    if (spares.empty()) {
      std::vector<uint8_t> chunk;
      chunk.reserve(kChunk);
      return chunk;
    }
    std::vector<uint8_t> chunk = std::move(spares.back());
    spares.pop_back();
    chunk.clear();
    return chunk;
  }

  size_t read(uint8_t* out, size_t len) {
    size_t done = 0;
    for (size_t i = 0, skip = front_read; done < len && i < chunks.size(); i++, skip = 0) {
      const size_t n = std::min(len - done, chunks[i].size() - skip);
      std::memcpy(out + done, chunks[i].data() + skip, n);
      done += n;
    }
    drop(done);
    return done;
  }

  // Drops |n| <= pending bytes from the front, keeping emptied chunks for reuse.
  void drop(size_t n) {
    pending -= n;
    while (n > 0) {
      const size_t here = std::min(n, chunks.front().size() - front_read);
      front_read += here;
      n -= here;
      if (front_read == chunks.front().size()) {
        if (spares.size() < kSpares) spares.push_back(std::move(chunks.front()));
        chunks.pop_front();
        front_read = 0;
      }
    }
  }

  // One sendmsg() of the front chunks; what it returned.
  ssize_t send_front(int fd) const {
    constexpr size_t kMaxPieces = 16;
    iovec pieces[kMaxPieces];
    size_t count = 0;
    for (size_t i = 0; i < chunks.size() && count < kMaxPieces; i++) {
      const size_t skip = i == 0 ? front_read : 0;
      if (chunks[i].size() == skip) continue;
      pieces[count++] = {const_cast<uint8_t*>(chunks[i].data() + skip), chunks[i].size() - skip};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
};

Pipe* pipe_of(BIO* bio) { return static_cast<Pipe*>(BIO_get_data(bio)); }

int pipe_read(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  Pipe* pipe = pipe_of(bio);
  if (len <= 0) return 0;
  std::unique_lock<std::mutex> lock(pipe->mu);
  if (pipe->pending == 0) {
    lock.unlock();
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(pipe->read(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(len)));
}

// A write never asks for a retry, and leaves the BIO's flags alone: they
// belong to the reader, which may be on another thread.
int pipe_write(BIO* bio, const char* in, int len) {
  if (len <= 0) return 0;
  Pipe* pipe = pipe_of(bio);
  std::lock_guard<std::mutex> lock(pipe->mu);
  try {
    pipe->write(reinterpret_cast<const uint8_t*>(in), static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    note_allocation_failure();
    return -1;
  }
  return len;
}

long pipe_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING: {
      Pipe* pipe = pipe_of(bio);
      std::lock_guard<std::mutex> lock(pipe->mu);
      return static_cast<long>(std::min<size_t>(pipe->pending, LONG_MAX));
    }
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

// The pipe's BIO type, unique in the process.
int pipe_type() {
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  return type;
}

const BIO_METHOD* pipe_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(pipe_type(), "velk pipe");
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

PipeSent pipe_send(BIO* bio, int fd) {
  if (bio == nullptr || BIO_method_type(bio) != pipe_type()) return {0, EINVAL};
  Pipe* pipe = pipe_of(bio);
  // The lock is held across the sends: none of them waits, and a writer on
  // another thread must not append between a send and its drop.
  std::lock_guard<std::mutex> lock(pipe->mu);
  while (pipe->pending > 0) {
    const ssize_t sent = pipe->send_front(fd);
    if (sent > 0) {
      pipe->drop(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return {pipe->pending, sent < 0 ? errno : EPIPE};
  }
  return {pipe->pending, 0};
}

}  // namespace velk
