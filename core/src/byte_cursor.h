// A read cursor over a byte range, in the style of BoringSSL's CBS. Every read
// names the field it reads; a read that runs past the end fails closed,
// records what it needed and what was left, and leaves the cursor unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// What the first failed read of a parse needed.
struct Truncation {
  size_t need = 0;
  const char* label = nullptr;
  size_t have = 0;
};

class ByteCursor {
 public:
  ByteCursor() = default;
  ByteCursor(const uint8_t* data, size_t len, Truncation* sink) : data_(data), len_(len), sink_(sink) {}

  const uint8_t* data() const { return data_; }
  size_t remaining() const { return len_; }
  bool empty() const { return len_ == 0; }

  bool read_u8(uint8_t& out, const char* label) {
    if (!ensure(1, label)) return false;
    out = data_[0];
    advance(1);
    return true;
  }

  bool read_u16(uint16_t& out, const char* label) {
    if (!ensure(2, label)) return false;
    out = static_cast<uint16_t>(data_[0] << 8 | data_[1]);
    advance(2);
    return true;
  }

  bool read_u24(uint32_t& out, const char* label) {
    if (!ensure(3, label)) return false;
    out = static_cast<uint32_t>(data_[0]) << 16 | static_cast<uint32_t>(data_[1]) << 8 | data_[2];
    advance(3);
    return true;
  }

  // Reads |n| bytes as a sub-range with a cursor of its own.
  bool read_bytes(size_t n, ByteCursor& out, const char* label) {
    if (!ensure(n, label)) return false;
    out = ByteCursor(data_, n, sink_);
    advance(n);
    return true;
  }

  bool skip(size_t n, const char* label) {
    if (!ensure(n, label)) return false;
    advance(n);
    return true;
  }

 private:
  bool ensure(size_t n, const char* label) {
    if (len_ >= n) return true;
    *sink_ = Truncation{n, label, len_};
    return false;
  }
  void advance(size_t n) {
    data_ += n;
    len_ -= n;
  }

  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  Truncation* sink_ = nullptr;
};

}  // namespace velk
