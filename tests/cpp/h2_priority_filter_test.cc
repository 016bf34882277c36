// PrioritySettingFilter: the value bytes of SETTINGS_NO_RFC7540_PRIORITIES
// entries found wherever the server's bytes are cut, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h2/priority_setting_filter.h"

namespace velk::h2 {
namespace {

std::string frame(uint8_t type, uint8_t flags, const std::string& payload) {
  std::string out = {static_cast<char>(payload.size() >> 16),
                     static_cast<char>(payload.size() >> 8),
                     static_cast<char>(payload.size()),
                     static_cast<char>(type),
                     static_cast<char>(flags),
                     0,
                     0,
                     0,
                     0};
  return out + payload;
}

std::string entry(uint16_t id, uint32_t value) {
  return {static_cast<char>(id >> 8),     static_cast<char>(id),         static_cast<char>(value >> 24),
          static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
}

TEST(PrioritySettingFilter, FindsTheValueBytesWhereverTheInputIsCut) {
  // A DATA frame whose payload looks like a setting 9, a SETTINGS ACK, then
  // SETTINGS with the entry between others.
  const std::string data =
      frame(0x0, 0, entry(9, 1)) + frame(0x4, 0x1, "") + frame(0x4, 0, entry(3, 100) + entry(9, 1) + entry(4, 65535));
  const size_t value_at = 15 + 9 + 9 + 6 + 2;
  const std::vector<size_t> expected = {value_at, value_at + 1, value_at + 2, value_at + 3};
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    PrioritySettingFilter filter;
    std::vector<size_t> found, second;
    filter.scan(reinterpret_cast<const uint8_t*>(data.data()), cut, found);
    filter.scan(reinterpret_cast<const uint8_t*>(data.data()) + cut, data.size() - cut, second);
    for (size_t p : second) found.push_back(p + cut);
    EXPECT_EQ(found, expected) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace velk::h2
