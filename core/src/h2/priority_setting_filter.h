// Finds, in the server's bytes as they arrive (frames cut anywhere), the
// value bytes of every SETTINGS_NO_RFC7540_PRIORITIES entry, so that the
// session can read them as 0. nghttp2 stops sending HEADERS priorities once
// a server sets it to 1; the browsers, and velk's Python session, keep
// sending them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::h2 {

class PrioritySettingFilter {
 public:
  // Appends to |positions| the offsets in |data| (the next bytes of the
  // server's frames) of value bytes to read as 0.
  void scan(const uint8_t* data, size_t len, std::vector<size_t>& positions);

 private:
  uint8_t header_[9] = {};
  size_t header_len_ = 0;
  uint32_t payload_left_ = 0;
  bool in_settings_ = false;
  uint32_t entry_at_ = 0;  // offset within the current 6-byte entry
  uint16_t id_ = 0;
};

}  // namespace velk::h2
