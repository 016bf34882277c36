/*
 * Splits a pcap or pcapng capture, fed in chunks of any size, into link-layer frames passed to a
 * sink. unit_length finds the size of the next unit (a pcap file header, a pcap record or a pcapng
 * block). feed keeps a partial unit in carry_ until the rest arrives and hands each whole unit to
 * unit, which parses headers, interfaces and packets. The first magic fixes the format, and byte
 * order, header_read_, interfaces_ and offset_ persist between feeds. The first error is kept,
 * after which every feed or finish returns false.
 */
#include "capture/capture_reader.h"

#include <cstring>
#include <limits>

#include "byte_cursor.h"
#include "capture/packet.h"

namespace velk::capture {
namespace {

constexpr uint32_t kPcapMicro = 0xA1B2C3D4;
constexpr uint32_t kPcapNano = 0xA1B23C4D;
constexpr uint32_t kPcapngSection = 0x0A0D0D0A;
constexpr uint32_t kPcapngByteOrder = 0x1A2B3C4D;
constexpr uint32_t kPcapngInterface = 1;
constexpr uint32_t kPcapngPacketObsolete = 2;
constexpr uint32_t kPcapngSimplePacket = 3;
constexpr uint32_t kPcapngEnhancedPacket = 6;
// Returned by unit_length when the input is rejected, as distinct from 0, which means more bytes
// are needed.
constexpr size_t kError = std::numeric_limits<size_t>::max();

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// Fixed-width fields in the capture's byte order, read through the cursor.
class Fields {
 public:
  Fields(const uint8_t* p, size_t n, bool big_endian) : c_(p, n, &trunc_), big_(big_endian) {}
  bool u8(uint8_t& v, const char* label) { return c_.read_u8(v, label); }
  bool u16(uint16_t& v, const char* label) {
    if (!c_.read_u16(v, label)) return false;
    if (!big_) v = static_cast<uint16_t>(v >> 8 | v << 8);
    return true;
  }
  bool u32(uint32_t& v, const char* label) {
    uint16_t hi, lo;
    // Builds the big-endian value from two 16-bit reads and swaps it for a little-endian capture;
    // for example, bytes D4 C3 B2 A1 read 0xD4C3B2A1 and swap to 0xA1B2C3D4.
    if (!c_.read_u16(hi, label) || !c_.read_u16(lo, label)) return false;
    v = static_cast<uint32_t>(hi) << 16 | lo;
    if (!big_) v = swap32(v);
    return true;
  }
  bool skip(size_t n, const char* label) { return c_.skip(n, label); }
  bool bytes(size_t n, ByteCursor& out, const char* label) { return c_.read_bytes(n, out, label); }
  ByteCursor& cursor() { return c_; }

 private:
  Truncation trunc_;
  ByteCursor c_;
  bool big_;
};

// A 64-bit pcapng timestamp in units of the interface's resolution.
Timestamp pcapng_time(uint64_t units, bool decimal, uint8_t resolution, int64_t offset_sec) {
  Timestamp t;
  t.known = true;
  if (decimal) {
    // There are 10^digits units per second, capped at 19 digits to fit 64 bits; for example,
    // resolution 6 and units 1500000 give 1 s and 500000000 ns.
    const uint8_t digits = resolution > 19 ? 19 : resolution;
    uint64_t per_second = 1;
    for (uint8_t i = 0; i < digits; i++) per_second *= 10;
    const uint64_t frac = units % per_second;
    t.sec = static_cast<int64_t>(units / per_second);
    // The 128-bit product keeps frac times 1e9 from overflowing when per_second is large.
    t.nsec = static_cast<uint32_t>(static_cast<unsigned __int128>(frac) * 1000000000u / per_second);
  } else {
    // There are 2^bits units per second; for example, bits 10 and units 1536 give 1 s, and frac
    // 512 gives 512e9 >> 10 = 500000000 ns.
    const uint8_t bits = resolution > 63 ? 63 : resolution;
    const uint64_t frac = units & ((uint64_t{1} << bits) - 1);
    t.sec = static_cast<int64_t>(units >> bits);
    t.nsec = static_cast<uint32_t>((static_cast<unsigned __int128>(frac) * 1000000000u) >> bits);
  }
  t.sec += offset_sec;
  return t;
}

}  // namespace

// Keeps only the first message, so later failures do not hide the first cause, and returns false
// so callers can return its result.
bool CaptureReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
  return false;
}

// The number of leading bytes unit_length needs before it can tell a length: 4 for the magic, 24
// for the pcap file header, 16 for a record header, and need_ (8, or 12 for a section header) for
// pcapng.
size_t CaptureReader::length_bytes() const {
  switch (format_) {
    case Format::Unknown:
      return 4;
    case Format::Pcap:
      return header_read_ ? 16 : 24;
    case Format::Pcapng:
      return need_;
  }
  return 4;
}

// Returns the byte length of the unit at |p|, 0 when |n| is too short to tell, or kError after
// fail. An unknown format is settled from the magic first, and the call then repeats with that
// format.
size_t CaptureReader::unit_length(const uint8_t* p, size_t n) {
  if (n < length_bytes()) return 0;
  Fields f(p, n, true);
  uint32_t magic;
  switch (format_) {
    case Format::Unknown:
      if (!f.u32(magic, "magic")) return 0;
      // The magic is read big-endian, so a direct match means a big-endian file and a swapped
      // match a little-endian one; the nano magic selects nanosecond fractions.
      if (magic == kPcapMicro || magic == kPcapNano || swap32(magic) == kPcapMicro || swap32(magic) == kPcapNano) {
        format_ = Format::Pcap;
        big_endian_ = magic == kPcapMicro || magic == kPcapNano;
        nanoseconds_ = magic == kPcapNano || swap32(magic) == kPcapNano;
      } else if (magic == kPcapngSection) {
        format_ = Format::Pcapng;
      } else {
        fail("not a pcap or pcapng capture");
        return kError;
      }
      // For pcap this yields 24, the whole file header, once 24 bytes are present, and 0 before
      // that.
      return unit_length(p, n);
    case Format::Pcap: {
      if (!header_read_) return 24;
      Fields r(p, n, big_endian_);
      uint32_t captured;
      if (!r.skip(8, "record time") || !r.u32(captured, "record length")) return 0;
      // A length over kMaxPcapRecord is refused before anything is buffered, so carry_ never grows
      // past 16 + kMaxPcapRecord for a record.
      if (captured > kMaxPcapRecord) {
        fail("unreadable capture: record length " + std::to_string(captured) + " at byte " + std::to_string(offset_) +
             " is over the limit of " + std::to_string(kMaxPcapRecord));
        return kError;
      }
      return 16 + static_cast<size_t>(captured);
    }
    case Format::Pcapng: {
      uint32_t type, length, byte_order;
      if (!f.u32(type, "block type")) return 0;
      // The lookahead for ordinary blocks: type and length.
      need_ = 8;
      bool big = big_endian_;
      if (type == kPcapngSection) {
        // A section header's length is in its own byte order, told by the
        // magic after it.
        need_ = 12;
        // With fewer than 12 bytes need_ stays 12, so length_bytes makes feed gather 12 before
        // asking again.
        if (n < need_) return 0;
        need_ = 8;
        Fields order(p, n, true);
        if (!order.skip(8, "block header") || !order.u32(byte_order, "byte-order magic")) return 0;
        if (byte_order != kPcapngByteOrder && swap32(byte_order) != kPcapngByteOrder) {
          fail("unreadable capture: bad pcapng byte-order magic at byte " + std::to_string(offset_));
          return kError;
        }
        // This order frames only this block's length; pcapng_section stores it in big_endian_ once
        // the block is whole.
        big = byte_order == kPcapngByteOrder;
      } else if (!header_read_) {
        fail("unreadable capture: no pcapng section header");
        return kError;
      }
      Fields r(p, n, big);
      if (!r.skip(4, "block type") || !r.u32(length, "block length")) return 0;
      // A block length counts the 8-byte header and the 4-byte trailing length, so 12 is the
      // minimum, and it is a multiple of 4; for example, 30 is refused as invalid.
      if (length < 12 || length % 4 != 0 || length > kMaxPcapngBlock) {
        fail("unreadable capture: block length " + std::to_string(length) + " at byte " + std::to_string(offset_) +
             (length > kMaxPcapngBlock ? " is over the limit of " + std::to_string(kMaxPcapngBlock) : " is invalid"));
        return kError;
      }
      return length;
    }
  }
  return kError;
}

// Returns true while no error is set, even when bytes are left in carry_ for the next call.
bool CaptureReader::feed(const uint8_t* data, size_t len, const FrameSink& sink) {
  if (!error_.empty()) return false;
  while (len > 0) {
    // Finishes a buffered unit first. While its length is unknown, only enough bytes are taken to
    // reach length_bytes.
    if (!carry_.empty()) {
      const auto* held = reinterpret_cast<const uint8_t*>(carry_.data());
      size_t total = unit_length(held, carry_.size());
      if (total == kError) return false;
      const size_t want = total != 0 ? total : length_bytes();
      // Takes the smaller of what the unit still lacks and what the chunk holds; for example,
      // total 40, carry 30 and len 100 take 10.
      const size_t take = want - carry_.size() < len ? want - carry_.size() : len;
      // Neither a length nor more bytes can be had, so the loop would make no progress.
      if (take == 0 && total == 0) return fail("unreadable capture: framing at byte " + std::to_string(offset_));
      carry_.append(reinterpret_cast<const char*>(data), take);
      data += take;
      len -= take;
      if (total == 0) continue;  // now the length can be read
      if (carry_.size() < total) return true;
      // offset_ still holds the unit's starting byte while it is parsed, so error messages point
      // at that unit.
      const bool ok = unit(reinterpret_cast<const uint8_t*>(carry_.data()), total, sink);
      offset_ += total;
      carry_.clear();
      if (!ok) return false;
      continue;
    }
    const size_t total = unit_length(data, len);
    if (total == kError) return false;
    // A unit that is not wholly in the chunk is copied to carry_; whole units are parsed in place
    // without copying.
    if (total == 0 || total > len) {
      carry_.assign(reinterpret_cast<const char*>(data), len);
      return true;
    }
    if (!unit(data, total, sink)) return false;
    offset_ += total;
    data += total;
    len -= total;
  }
  return true;
}

bool CaptureReader::finish() {
  if (!error_.empty()) return false;
  if (format_ == Format::Unknown) {
    // A chunk shorter than the magic stays in carry_, so a non-empty carry here means too few
    // bytes to be a capture.
    return fail(carry_.empty() ? "empty input" : "not a pcap or pcapng capture");
  }
  if (!header_read_) return fail("unreadable capture: the input ends inside its file header");
  if (!carry_.empty()) {
    return fail("unreadable capture: the input ends inside a record at byte " + std::to_string(offset_) + " (" +
                std::to_string(carry_.size()) + " bytes of it read)");
  }
  return true;
}

bool CaptureReader::unit(const uint8_t* p, size_t n, const FrameSink& sink) {
  // Before the header is read, the unit is the 24-byte pcap file header; after that, each unit is
  // a record.
  if (format_ == Format::Pcap) return header_read_ ? pcap_record(p, n, sink) : pcap_header(p, n);
  return pcapng_block(p, n, sink);
}

bool CaptureReader::pcap_header(const uint8_t* p, size_t n) {
  Fields f(p, n, big_endian_);
  uint32_t network;
  if (!f.skip(20, "pcap header") || !f.u32(network, "link type")) return fail("unreadable capture: short header");
  // For example, 0x10000001 gives link type 1.
  link_type_ = network & 0x0FFFFFFF;  // the upper bits may say how FCS is carried
  if (!link_type_supported(link_type_)) {
    return fail("unreadable capture: link type " + std::to_string(link_type_) + " is not supported");
  }
  header_read_ = true;
  return true;
}

bool CaptureReader::pcap_record(const uint8_t* p, size_t n, const FrameSink& sink) {
  Fields f(p, n, big_endian_);
  uint32_t sec, frac, captured;
  ByteCursor data;
  if (!f.u32(sec, "record seconds") || !f.u32(frac, "record fraction") || !f.u32(captured, "record length") ||
      !f.skip(4, "record original length") || !f.bytes(captured, data, "record data")) {
    return fail("unreadable capture: bad record at byte " + std::to_string(offset_));
  }
  Frame frame;
  frame.link_type = link_type_;
  frame.time.known = true;
  frame.time.sec = sec;
  // Microsecond fractions of 1000000 or more become 0, and nanosecond ones are clamped to
  // 999999999; for example, 250000 µs gives 250000000 ns.
  frame.time.nsec = nanoseconds_ ? (frac < 1000000000u ? frac : 999999999u) : (frac < 1000000u ? frac * 1000 : 0);
  frame.data = data.data();
  frame.len = data.remaining();
  frames_++;
  // frame.data points into the unit being parsed, which may be carry_, and feed clears carry_
  // after this returns.
  sink(frame);
  return true;
}

bool CaptureReader::pcapng_block(const uint8_t* p, size_t n, const FrameSink& sink) {
  // The type is read big-endian first: the section magic reads the same in either order, and a
  // section block itself sets the byte order.
  Fields order(p, n, true);
  uint32_t type;
  if (!order.u32(type, "block type")) return fail("unreadable capture: short block");
  if (type == kPcapngSection) return pcapng_section(p, n);
  Fields f(p, n, big_endian_);
  uint32_t head_type;
  if (!f.u32(head_type, "block type")) return fail("unreadable capture: short block");
  // The body lies between the 8-byte header and the trailing length.
  ByteCursor body;
  // unit_length has ensured n is at least 12, so n - 12 cannot wrap.
  if (!f.skip(4, "block length") || !f.bytes(n - 12, body, "block body")) {
    return fail("unreadable capture: short block");
  }
  switch (head_type) {
    case kPcapngInterface:
      return pcapng_interface(body.data(), body.remaining());
    case kPcapngEnhancedPacket:
    case kPcapngPacketObsolete:
    case kPcapngSimplePacket:
      return pcapng_packet(head_type, body.data(), body.remaining(), sink);
    default:
      return true;  // statistics, name resolution, secrets, custom: nothing for us
  }
}

bool CaptureReader::pcapng_section(const uint8_t* p, size_t n) {
  Fields order(p, n, true);
  uint32_t byte_order;
  if (!order.skip(8, "block header") || !order.u32(byte_order, "byte-order magic")) {
    return fail("unreadable capture: short section header");
  }
  // Each section sets the byte order for every block that follows it.
  big_endian_ = byte_order == kPcapngByteOrder;
  Fields f(p, n, big_endian_);
  uint16_t major;
  // Skips type, length and byte-order magic to reach the major version.
  if (!f.skip(12, "section header") || !f.u16(major, "major version")) {
    return fail("unreadable capture: short section header");
  }
  if (major != 1) return fail("unreadable capture: pcapng version " + std::to_string(major) + " is not supported");
  interfaces_.clear();  // interface ids are per section
  header_read_ = true;
  return true;
}

bool CaptureReader::pcapng_interface(const uint8_t* p, size_t n) {
  Fields f(p, n, big_endian_);
  uint16_t link_type;
  // The 16-bit link type is followed by 2 reserved bytes and a 4-byte snap length, which are
  // skipped together.
  if (!f.u16(link_type, "link type") || !f.skip(6, "interface header")) {
    return fail("unreadable capture: short interface block at byte " + std::to_string(offset_));
  }
  Interface iface;
  iface.link_type = link_type;
  // Options: code, length, value padded to 4 bytes; opt_endofopt ends them.
  for (;;) {
    uint16_t code, length;
    ByteCursor value;
    // A truncated option list or opt_endofopt (code 0) ends the scan; the interface is still kept
    // with whatever was read.
    if (!f.u16(code, "option code") || !f.u16(length, "option length") || code == 0) break;
    // For example, length 1 skips 3 padding bytes and length 8 skips none.
    if (!f.bytes(length, value, "option value") || !f.skip((4 - length % 4) % 4, "option padding")) break;
    if (code == 9 && length >= 1) {  // if_tsresol
      uint8_t resolution;
      if (!value.read_u8(resolution, "if_tsresol")) break;
      // A clear top bit means decimal units and a set one binary units; the low bits are the
      // exponent, so 0x89 means 2^-9 s.
      iface.decimal = (resolution & 0x80) == 0;
      iface.resolution = resolution & 0x7F;
    } else if (code == 14 && length == 8) {  // if_tsoffset, seconds
      Fields v(value.data(), value.remaining(), big_endian_);
      uint32_t a, b;
      if (!v.u32(a, "if_tsoffset") || !v.u32(b, "if_tsoffset")) break;
      // u32 has already swapped each half; in a little-endian section the first half is the low
      // word.
      const uint64_t both = big_endian_ ? (uint64_t{a} << 32 | b) : (uint64_t{b} << 32 | a);
      iface.offset_sec = static_cast<int64_t>(both);
    }
  }
  // An interface of another link type is kept (its packets are passed over).
  if (interfaces_.size() >= kMaxInterfaces) {
    return fail("unreadable capture: more than " + std::to_string(kMaxInterfaces) + " interfaces in a section");
  }
  interfaces_.push_back(iface);
  return true;
}

// Reads the header for the block type and checks the interface id against this section's
// interfaces. Frames go out only for supported link types, and other link types are passed over
// without error.
bool CaptureReader::pcapng_packet(uint32_t type, const uint8_t* p, size_t n, const FrameSink& sink) {
  Fields f(p, n, big_endian_);
  uint32_t interface_id = 0, high = 0, low = 0, captured = 0;
  bool timed = true;
  if (type == kPcapngEnhancedPacket) {
    if (!f.u32(interface_id, "interface id") || !f.u32(high, "timestamp") || !f.u32(low, "timestamp") ||
        !f.u32(captured, "captured length") || !f.skip(4, "original length")) {
      return fail("unreadable capture: short packet block at byte " + std::to_string(offset_));
    }
  } else if (type == kPcapngPacketObsolete) {
    uint16_t id;
    if (!f.u16(id, "interface id") || !f.skip(2, "drops") || !f.u32(high, "timestamp") || !f.u32(low, "timestamp") ||
        !f.u32(captured, "captured length") || !f.skip(4, "original length")) {
      return fail("unreadable capture: short packet block at byte " + std::to_string(offset_));
    }
    interface_id = id;
  } else {
    uint32_t original;
    if (!f.u32(original, "original length")) {
      return fail("unreadable capture: short packet block at byte " + std::to_string(offset_));
    }
    // A simple packet block has no captured length, interface id or timestamp: the data is the
    // original length capped by what the body holds, and the interface is 0.
    captured = original < f.cursor().remaining() ? original : static_cast<uint32_t>(f.cursor().remaining());
    timed = false;
  }
  if (interface_id >= interfaces_.size()) {
    return fail("unreadable capture: packet of undeclared interface " + std::to_string(interface_id) + " at byte " +
                std::to_string(offset_));
  }
  ByteCursor data;
  if (!f.bytes(captured, data, "packet data")) {
    return fail("unreadable capture: packet length " + std::to_string(captured) + " past its block at byte " +
                std::to_string(offset_));
  }
  const Interface& iface = interfaces_[interface_id];
  if (!link_type_supported(iface.link_type)) return true;
  Frame frame;
  frame.link_type = iface.link_type;
  // Simple packets leave frame.time at its default.
  if (timed) {
    frame.time = pcapng_time(uint64_t{high} << 32 | low, iface.decimal, iface.resolution, iface.offset_sec);
  }
  frame.data = data.data();
  frame.len = data.remaining();
  frames_++;
  sink(frame);
  return true;
}

}  // namespace velk::capture
