// The TCP segment inside one captured frame: link layer (Ethernet with VLAN
// tags, Linux cooked v1/v2, BSD loopback, raw IP), IPv4 with options, IPv6
// with extension headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::capture {

struct Segment {
  uint8_t family = 0;  // 4 or 6
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint32_t seq = 0;
  bool syn = false;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
};

// Whether |link_type| (a pcap LINKTYPE_ value) is one velk reads.
bool link_type_supported(uint32_t link_type);

// Fills |out| with the TCP segment of the frame; false for anything else
// (other protocols, IP fragments past the first, truncated headers).
bool decode_segment(uint32_t link_type, const uint8_t* frame, size_t len, Segment& out);

}  // namespace velk::capture
