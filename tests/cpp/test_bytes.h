/*
 * Decodes hex text into bytes for test vectors.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velk {

// Hex digits to bytes; blanks are ignored.
inline std::vector<uint8_t> hex_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    // Each pair of digits makes one byte, so "0a 1B" gives {0x0A, 0x1B}; an unpaired last digit is
    // dropped.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace velk
