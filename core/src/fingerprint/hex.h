#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk {

inline void append_hex(std::string& out, const uint8_t* bytes, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
}

inline std::string hex_lower(const uint8_t* bytes, size_t len) {
  std::string out;
  out.reserve(2 * len);
  append_hex(out, bytes, len);
  return out;
}

}  // namespace velk
