// Client flights put back in order: per TCP direction, the first bytes of the
// stream until they hold a whole ClientHello (or show they never will).
//
// Costs are linear in the bytes captured: in-order bytes are appended once,
// out-of-order segments wait in an ordered map that is drained as the gap
// closes, and the TLS records are scanned once each. Memory is bounded per
// flow (kMaxFlowBytes of stream, kMaxPendingSegments waiting) and in total
// (a number of flows and of buffered bytes); past either, the flows seen
// longest ago are evicted, and flows idle for kIdleSeconds of capture time
// are dropped as the capture goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/packet.h"

namespace velk::capture {

struct FlowLimits {
  size_t max_flows = 200000;
  size_t max_buffered_bytes = 64u << 20;
  int64_t idle_seconds = 600;
};

inline constexpr size_t kMaxFlowBytes = 5 + 65535 + 5 * 16;  // one record of the largest hello, and record headers
inline constexpr size_t kMaxPendingSegments = 1024;
inline constexpr int kMaxRebases = 64;

struct Timestamp {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool known = false;
};

// A ClientHello found in a flow.
struct FoundHello {
  std::string records;  // one TLS handshake record holding the whole hello
  std::string message;  // the bare handshake message
  Timestamp time;       // of the flow's first payload byte
  Segment where;        // addresses and ports (payload pointers not valid)
};

class FlowTable {
 public:
  explicit FlowTable(FlowLimits limits = {});

  // Takes one segment; appends to |found| if it completes a ClientHello.
  void add(const Segment& segment, Timestamp time, std::vector<FoundHello>& found);

  size_t flow_count() const { return flows_.size(); }
  size_t buffered_bytes() const { return buffered_; }
  uint64_t evicted() const { return evicted_; }

 private:
  struct Key {
    uint8_t family;
    uint8_t src[16];
    uint8_t dst[16];
    uint16_t sport;
    uint16_t dport;
    bool operator==(const Key& other) const;
  };
  // SipHash under a key drawn per table: addresses and ports come from the
  // capture, and a file crafted so that every flow falls in one bucket would
  // make each lookup walk them all.
  struct KeyHash {
    uint64_t secret[2];
    size_t operator()(const Key& k) const;
  };
  struct Flow {
    uint32_t start = 0;  // sequence number of stream offset 0
    bool have_start = false;
    bool syn_seen = false;
    bool done = false;
    int rebases = 0;
    std::string data;                         // contiguous stream bytes from offset 0
    std::map<uint32_t, std::string> pending;  // offset -> bytes, past a gap
    size_t pending_bytes = 0;
    size_t record_at = 0;   // offset of the next TLS record header to read
    std::string handshake;  // the record bodies read so far
    Timestamp first_time;
    int64_t last_seen = 0;  // capture seconds
    uint64_t last_touch = 0;
  };

  static Key key_of(const Segment& s);
  static KeyHash keyed_hash();
  void reset(Flow& flow);
  void finish(Flow& flow);
  void rebase(Flow& flow, uint32_t seq);
  void insert(Flow& flow, uint32_t offset, const uint8_t* data, size_t len);
  void drain(Flow& flow);
  // Scans complete records; true when the flow is decided (hello or not).
  bool scan(Flow& flow, const Segment& s, std::vector<FoundHello>& found);
  void sweep(int64_t now);

  FlowLimits limits_;
  std::unordered_map<Key, Flow, KeyHash> flows_;
  size_t buffered_ = 0;
  uint64_t touches_ = 0;
  uint64_t next_age_sweep_ = 1 << 16;
  uint64_t evicted_ = 0;
};

}  // namespace velk::capture
