// The capture engine: bytes of a pcap or pcapng capture in, one row per
// ClientHello out, chunk by chunk, in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "capture/flow_table.h"
#include "capture/hello_row.h"

namespace velk::capture {

class CaptureEngine {
 public:
  explicit CaptureEngine(FlowLimits limits = {}) : flows_(limits) {}

  // Reads one chunk, appending a row per ClientHello completed. False once
  // the input shows itself no capture or damaged (error() says why); rows
  // found before the damage are still appended.
  bool feed(const uint8_t* data, size_t len, std::vector<HelloRow>& rows);
  // End of input: false if it ended inside a record.
  bool finish();

  const std::string& error() const { return reader_.error(); }
  bool header_read() const { return reader_.header_read(); }
  uint64_t bytes_read() const { return reader_.offset(); }
  uint64_t frames() const { return reader_.frames(); }
  uint64_t hellos() const { return hellos_; }
  uint64_t malformed_hellos() const { return malformed_; }
  const FlowTable& flows() const { return flows_; }

 private:
  CaptureReader reader_;
  FlowTable flows_;
  Describer describer_;
  std::vector<FoundHello> found_;
  uint64_t hellos_ = 0;
  uint64_t malformed_ = 0;
};

}  // namespace velk::capture
