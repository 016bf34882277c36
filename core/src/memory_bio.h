// An in-memory byte pipe: a pipe BIO (pipe_bio.h) plus an end-of-file flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/bio.h>

#include "buffer.h"
#include "result.h"

namespace velk {

class MemoryBio {
 public:
  static Result<std::unique_ptr<MemoryBio>> create();

  // Everything buffered, or at most |limit| bytes when a limit >= 0 is given.
  Result<Buffer> read(std::optional<int64_t> limit);
  // At most |out.size()| buffered bytes into |out|; how many were read.
  Result<size_t> read_to(std::span<uint8_t> out);
  Result<size_t> write(std::string_view data);
  void write_eof() { eof_written_ = true; }
  size_t pending() const;
  bool eof() const { return eof_written_ && pending() == 0; }
  BIO* handle() const { return bio_.get(); }

 private:
  explicit MemoryBio(bssl::UniquePtr<BIO> bio) : bio_(std::move(bio)) {}

  bssl::UniquePtr<BIO> bio_;
  std::atomic<bool> eof_written_{false};
};

}  // namespace velk
