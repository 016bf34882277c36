// Any bytes as a capture, fed to the engine in chunks whose size the first
// byte picks: every row has fingerprints of the right shape, the same rows
// come out whatever the chunking, and what the flow table holds stays within
// its limits.
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/engine.h"

namespace {

std::vector<velk::capture::HelloRow> read(const uint8_t* data, size_t size, size_t chunk,
                                          const velk::capture::FlowLimits& limits) {
  velk::capture::CaptureEngine engine(limits);
  std::vector<velk::capture::HelloRow> rows;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    const bool ok = engine.feed(data + at, n, rows);
    if (engine.flows().flow_count() > limits.max_flows) abort();
    if (engine.flows().buffered_bytes() > limits.max_buffered_bytes + 2 * velk::capture::kMaxFlowBytes) abort();
    if (!ok) break;
  }
  (void)engine.finish();
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  velk::capture::FlowLimits limits;
  limits.max_flows = 8;
  limits.max_buffered_bytes = 4096;
  const auto small = read(data + 1, size - 1, chunk, limits);
  const auto whole = read(data + 1, size - 1, size, limits);
  if (small.size() != whole.size()) abort();
  for (size_t i = 0; i < small.size(); i++) {
    if (small[i].ja4 != whole[i].ja4 || small[i].ja3 != whole[i].ja3 || small[i].raw != whole[i].raw) abort();
    if (small[i].ja4.size() != 36 || small[i].ja3_hash.size() != 32) abort();
  }
  return 0;
}
