// pcap and pcapng read as a stream: bytes come in chunks of any size and
// each complete record (a pcap record, a pcapng block) is handed on as soon
// as it is whole. Only a record cut by a chunk boundary is copied, so memory
// is one record, not the file; a record or block longer than the limits is
// refused before anything is buffered for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/flow_table.h"

namespace velk::capture {

inline constexpr size_t kMaxPcapRecord = 262144;  // tcpdump's largest snapshot length
inline constexpr size_t kMaxPcapngBlock = 16u << 20;
inline constexpr size_t kMaxInterfaces = 65536;  // per pcapng section: the table stays small

struct Frame {
  uint32_t link_type = 0;
  Timestamp time;
  const uint8_t* data = nullptr;
  size_t len = 0;
};

class CaptureReader {
 public:
  using FrameSink = std::function<void(const Frame&)>;

  // Reads the chunk; calls |sink| for every frame. False (with error() set)
  // when the bytes are no capture or are damaged; the reader then stays
  // failed.
  bool feed(const uint8_t* data, size_t len, const FrameSink& sink);
  // End of input: false if a record was cut short.
  bool finish();

  const std::string& error() const { return error_; }
  // Whether a capture's file header was read (the bytes are a capture).
  bool header_read() const { return header_read_; }
  uint64_t offset() const { return offset_; }
  uint64_t frames() const { return frames_; }

 private:
  enum class Format { Unknown, Pcap, Pcapng };
  struct Interface {
    uint32_t link_type = 0;
    bool decimal = true;  // if_tsresol: a power of ten, or of two
    uint8_t resolution = 6;
    int64_t offset_sec = 0;
  };

  // The length of the unit (header, record or block) at |p|, 0 while more
  // bytes are needed to know it, or SIZE_MAX on error.
  size_t unit_length(const uint8_t* p, size_t n);
  // Bytes needed to know the length of the next unit.
  size_t length_bytes() const;
  bool unit(const uint8_t* p, size_t n, const FrameSink& sink);
  bool pcap_header(const uint8_t* p, size_t n);
  bool pcap_record(const uint8_t* p, size_t n, const FrameSink& sink);
  bool pcapng_block(const uint8_t* p, size_t n, const FrameSink& sink);
  bool pcapng_section(const uint8_t* p, size_t n);
  bool pcapng_interface(const uint8_t* p, size_t n);
  bool pcapng_packet(uint32_t type, const uint8_t* p, size_t n, const FrameSink& sink);
  bool fail(std::string message);
  uint32_t u32(const uint8_t* p) const;
  uint16_t u16(const uint8_t* p) const;

  Format format_ = Format::Unknown;
  bool big_endian_ = false;
  bool header_read_ = false;
  bool nanoseconds_ = false;
  uint32_t link_type_ = 0;
  size_t need_ = 8;  // pcapng: bytes to know the next block's length
  std::vector<Interface> interfaces_;
  std::string carry_;  // a unit cut by a chunk boundary
  std::string error_;
  uint64_t offset_ = 0;  // bytes consumed, carry included
  uint64_t frames_ = 0;
};

}  // namespace velk::capture
