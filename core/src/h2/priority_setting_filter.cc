#include "h2/priority_setting_filter.h"

#include <algorithm>

namespace velk::h2 {

namespace {
constexpr uint8_t kSettings = 0x4;
constexpr uint8_t kAck = 0x1;
constexpr uint16_t kNoRfc7540Priorities = 0x9;
constexpr size_t kEntry = 6;
}  // namespace

void PrioritySettingFilter::scan(const uint8_t* data, size_t len, std::vector<size_t>& positions) {
  size_t at = 0;
  while (at < len) {
    if (payload_left_ == 0 && header_len_ < sizeof(header_)) {
      header_[header_len_++] = data[at++];
      if (header_len_ < sizeof(header_)) continue;
      payload_left_ = (uint32_t{header_[0]} << 16) | (uint32_t{header_[1]} << 8) | header_[2];
      in_settings_ = header_[3] == kSettings && (header_[4] & kAck) == 0;
      entry_at_ = 0;
      header_len_ = payload_left_ == 0 ? 0 : sizeof(header_);
      continue;
    }
    if (!in_settings_) {
      // Other frames are skipped whole, whatever their size.
      size_t skip = std::min<size_t>(payload_left_, len - at);
      at += skip;
      payload_left_ -= static_cast<uint32_t>(skip);
    } else {
      const uint8_t byte = data[at];
      if (entry_at_ < 2) {
        id_ = static_cast<uint16_t>(entry_at_ == 0 ? byte << 8 : id_ | byte);
      } else if (id_ == kNoRfc7540Priorities) {
        positions.push_back(at);
      }
      entry_at_ = (entry_at_ + 1) % kEntry;
      ++at;
      --payload_left_;
    }
    if (payload_left_ == 0) header_len_ = 0;
  }
}

}  // namespace velk::h2
