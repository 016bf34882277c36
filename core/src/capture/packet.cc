#include "capture/packet.h"

#include <cstring>

#include "byte_cursor.h"

namespace velk::capture {
namespace {

enum : uint32_t {
  kLinkNull = 0,
  kLinkEthernet = 1,
  kLinkRawOld = 12,
  kLinkRawOld2 = 14,
  kLinkRaw = 101,
  kLinkLoop = 108,
  kLinkSll = 113,
  kLinkIpv4 = 228,
  kLinkIpv6 = 229,
  kLinkSll2 = 276,
};

enum : uint16_t {
  kEtherIpv4 = 0x0800,
  kEtherIpv6 = 0x86DD,
  kEtherVlan = 0x8100,
  kEtherQinQ = 0x88A8,
  kEtherQinQOld = 0x9100,
};

constexpr uint8_t kProtoTcp = 6;

bool is_vlan(uint16_t ethertype) {
  return ethertype == kEtherVlan || ethertype == kEtherQinQ || ethertype == kEtherQinQOld;
}

// Moves |c| past the link layer to the IP header; false if the frame
// carries no IP.
bool skip_link_layer(uint32_t link_type, ByteCursor& c) {
  uint16_t ethertype = 0;
  switch (link_type) {
    case kLinkEthernet:
      if (!c.skip(12, "ethernet addresses") || !c.read_u16(ethertype, "ethertype")) return false;
      break;
    case kLinkSll:
      if (!c.skip(14, "sll header") || !c.read_u16(ethertype, "sll protocol")) return false;
      break;
    case kLinkSll2:
      if (!c.read_u16(ethertype, "sll2 protocol") || !c.skip(18, "sll2 header")) return false;
      break;
    case kLinkNull:
    case kLinkLoop:
      // A 4-byte address family in either byte order: the IP version nibble
      // that follows says more than the family's numbering per system.
      return c.skip(4, "loopback family");
    case kLinkRaw:
    case kLinkRawOld:
    case kLinkRawOld2:
    case kLinkIpv4:
    case kLinkIpv6:
      return true;
    default:
      return false;
  }
  while (is_vlan(ethertype)) {
    if (!c.skip(2, "vlan tag") || !c.read_u16(ethertype, "vlan ethertype")) return false;
  }
  return ethertype == kEtherIpv4 || ethertype == kEtherIpv6;
}

// Copies |n| bytes of |c| into |out|.
bool read_address(ByteCursor& c, uint8_t* out, size_t n, const char* label) {
  ByteCursor address;
  if (!c.read_bytes(n, address, label)) return false;
  std::memcpy(out, address.data(), n);
  return true;
}

// Leaves |c| on the IPv4 payload (the TCP header); false if not TCP or a
// later fragment.
bool read_ipv4(ByteCursor& c, Segment& out) {
  ByteCursor header = c;
  uint8_t version_ihl, protocol;
  uint16_t total_len, fragment;
  if (!header.read_u8(version_ihl, "ipv4 version") || !header.skip(1, "ipv4 tos") ||
      !header.read_u16(total_len, "ipv4 length") || !header.skip(2, "ipv4 id") ||
      !header.read_u16(fragment, "ipv4 fragment") || !header.skip(1, "ipv4 ttl") ||
      !header.read_u8(protocol, "ipv4 protocol") || !header.skip(2, "ipv4 checksum") ||
      !read_address(header, out.src, 4, "ipv4 source") || !read_address(header, out.dst, 4, "ipv4 destination")) {
    return false;
  }
  const size_t header_len = static_cast<size_t>(version_ihl & 0x0F) * 4;
  // Fragments are passed over: a ClientHello never needs IP reassembly in
  // practice, and a later fragment has no TCP header.
  if (protocol != kProtoTcp || header_len < 20 || (fragment & 0x3FFF) != 0 || total_len < header_len) return false;
  ByteCursor packet;
  // Ethernet pads short frames and snaplen cuts long ones: the datagram is
  // what the IP length says, as far as it was captured.
  const size_t captured = total_len <= c.remaining() ? total_len : c.remaining();
  if (!c.read_bytes(captured, packet, "ipv4 packet") || !packet.skip(header_len, "ipv4 header")) return false;
  out.family = 4;
  c = packet;
  return true;
}

bool read_ipv6(ByteCursor& c, Segment& out) {
  uint8_t next;
  uint16_t payload_len;
  if (!c.skip(4, "ipv6 version") || !c.read_u16(payload_len, "ipv6 length") || !c.read_u8(next, "ipv6 next header") ||
      !c.skip(1, "ipv6 hop limit") || !read_address(c, out.src, 16, "ipv6 source") ||
      !read_address(c, out.dst, 16, "ipv6 destination")) {
    return false;
  }
  if (payload_len != 0 && payload_len < c.remaining()) {  // 0: a jumbogram, take what was captured
    ByteCursor payload;
    if (!c.read_bytes(payload_len, payload, "ipv6 payload")) return false;
    c = payload;
  }
  // Extension headers, bounded by the packet: each read advances.
  for (;;) {
    uint8_t following, ext_len;
    switch (next) {
      case kProtoTcp:
        out.family = 6;
        return true;
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60:   // destination options
      case 135:  // mobility
      case 139:  // host identity
      case 140:  // shim6
        if (!c.read_u8(following, "ipv6 extension next") || !c.read_u8(ext_len, "ipv6 extension length") ||
            !c.skip(6 + 8 * static_cast<size_t>(ext_len), "ipv6 extension")) {
          return false;
        }
        break;
      case 44: {  // fragment: only an atomic or first fragment holds the TCP header
        uint16_t offset_flags;
        if (!c.read_u8(following, "ipv6 fragment next") || !c.skip(1, "ipv6 fragment reserved") ||
            !c.read_u16(offset_flags, "ipv6 fragment offset") || !c.skip(4, "ipv6 fragment id")) {
          return false;
        }
        if ((offset_flags & 0xFFF9) != 0) return false;  // a fragment of a larger datagram
        break;
      }
      case 51:  // authentication header: length in 4-byte units, less 2
        if (!c.read_u8(following, "ipv6 ah next") || !c.read_u8(ext_len, "ipv6 ah length") ||
            !c.skip(2 + 4 * static_cast<size_t>(ext_len), "ipv6 ah")) {
          return false;
        }
        break;
      default:
        return false;
    }
    next = following;
  }
}

}  // namespace

bool link_type_supported(uint32_t link_type) {
  switch (link_type) {
    case kLinkNull:
    case kLinkEthernet:
    case kLinkRawOld:
    case kLinkRawOld2:
    case kLinkRaw:
    case kLinkLoop:
    case kLinkSll:
    case kLinkIpv4:
    case kLinkIpv6:
    case kLinkSll2:
      return true;
    default:
      return false;
  }
}

bool decode_segment(uint32_t link_type, const uint8_t* frame, size_t len, Segment& out) {
  Truncation trunc;
  ByteCursor c(frame, len, &trunc);
  if (!skip_link_layer(link_type, c)) return false;
  ByteCursor peek = c;  // the version nibble, read without moving |c|
  uint8_t first;
  if (!peek.read_u8(first, "ip version")) return false;
  const uint8_t version = first >> 4;
  if (version == 4) {
    if (!read_ipv4(c, out)) return false;
  } else if (version == 6) {
    if (!read_ipv6(c, out)) return false;
  } else {
    return false;
  }
  uint8_t offset_byte, flags;
  if (!c.read_u16(out.sport, "tcp source port") || !c.read_u16(out.dport, "tcp destination port")) return false;
  uint16_t seq_hi, seq_lo;
  if (!c.read_u16(seq_hi, "tcp sequence") || !c.read_u16(seq_lo, "tcp sequence") || !c.skip(4, "tcp ack") ||
      !c.read_u8(offset_byte, "tcp data offset") || !c.read_u8(flags, "tcp flags")) {
    return false;
  }
  out.seq = static_cast<uint32_t>(seq_hi) << 16 | seq_lo;
  const size_t header_len = static_cast<size_t>(offset_byte >> 4) * 4;
  if (header_len < 20 || !c.skip(header_len - 14, "tcp header")) return false;
  out.syn = (flags & 0x02) != 0;
  out.payload = c.data();
  out.payload_len = c.remaining();
  return true;
}

}  // namespace velk::capture
