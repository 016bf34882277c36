#include "memory_bio.h"

#include <algorithm>
#include <climits>
#include <new>

#include "alloc_failure.h"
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
  size_t size = pending();
  if (limit && *limit >= 0) size = std::min<size_t>(size, static_cast<uint64_t>(*limit));
  Buffer out(size);
  Result<size_t> n = read_to(out);
  if (!n) return n.take_error();
  out.resize(n.value());
  return out;
}

Result<size_t> MemoryBio::read_to(std::span<uint8_t> out) {
  const size_t size = std::min<size_t>(out.size(), INT_MAX);
  if (size == 0) return size_t{0};  // an empty read never reaches the pipe: no retry, no error
  const int n = BIO_read(bio_.get(), out.data(), static_cast<int>(size));
  if (n < 0 && BIO_should_retry(bio_.get())) return size_t{0};  // another reader emptied it first
  if (n < 0) return error_from_queue("BIO_read (MemoryBIO)");
  return std::min<size_t>(size, static_cast<size_t>(n));
}

Result<size_t> MemoryBio::write(std::string_view data) {
  if (eof_written_) return CoreError::usage("cannot write to a MemoryBIO after write_eof() was called");
  if (data.empty()) return size_t{0};
  const int n = BIO_write(bio_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
  rethrow_allocation_failure();
  if (n < 0) return error_from_queue("BIO_write (MemoryBIO)");
  return static_cast<size_t>(n);
}

}  // namespace velk
