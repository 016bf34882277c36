#include "capture/flow_table.h"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>
#include <openssl/siphash.h>

#include "byte_cursor.h"

namespace velk::capture {

bool FlowTable::Key::operator==(const Key& other) const {
  return family == other.family && sport == other.sport && dport == other.dport &&
         std::memcmp(src, other.src, sizeof(src)) == 0 && std::memcmp(dst, other.dst, sizeof(dst)) == 0;
}

size_t FlowTable::KeyHash::operator()(const Key& k) const {
  uint8_t bytes[sizeof(k.src) + sizeof(k.dst) + 5];
  const size_t address_len = k.family == 6 ? 16 : 4;
  std::memcpy(bytes, k.src, address_len);
  std::memcpy(bytes + address_len, k.dst, address_len);
  uint8_t* tail = bytes + 2 * address_len;
  tail[0] = static_cast<uint8_t>(k.sport >> 8);
  tail[1] = static_cast<uint8_t>(k.sport);
  tail[2] = static_cast<uint8_t>(k.dport >> 8);
  tail[3] = static_cast<uint8_t>(k.dport);
  tail[4] = k.family;
  return static_cast<size_t>(SIPHASH_24(secret, bytes, 2 * address_len + 5));
}

FlowTable::KeyHash FlowTable::keyed_hash() {
  KeyHash hash;
  RAND_bytes(reinterpret_cast<uint8_t*>(hash.secret), sizeof(hash.secret));
  return hash;
}

FlowTable::FlowTable(FlowLimits limits) : limits_(limits), flows_(16, keyed_hash()) {}

FlowTable::Key FlowTable::key_of(const Segment& s) {
  Key k{};
  k.family = s.family;
  std::memcpy(k.src, s.src, sizeof(k.src));
  std::memcpy(k.dst, s.dst, sizeof(k.dst));
  k.sport = s.sport;
  k.dport = s.dport;
  return k;
}

void FlowTable::reset(Flow& flow) {
  finish(flow);
  flow = Flow{};
}

// Frees a decided flow's buffers; the entry stays so later segments of the
// connection are passed over.
void FlowTable::finish(Flow& flow) {
  buffered_ -= flow.data.size() + flow.pending_bytes + flow.handshake.size();
  flow.done = true;
  std::string().swap(flow.data);
  std::string().swap(flow.handshake);
  flow.pending.clear();
  flow.pending_bytes = 0;
}

// A segment before the first one seen, on a flow whose SYN was not captured:
// the stream starts earlier. What was held moves up behind the new start.
void FlowTable::rebase(Flow& flow, uint32_t seq) {
  const uint32_t shift = flow.start - seq;
  std::map<uint32_t, std::string> moved;
  if (!flow.data.empty()) {
    flow.pending_bytes += flow.data.size();
    moved.emplace(shift, std::move(flow.data));
    flow.data.clear();
  }
  for (auto& [offset, bytes] : flow.pending) moved.emplace(offset + shift, std::move(bytes));
  flow.pending = std::move(moved);
  buffered_ -= flow.handshake.size();
  flow.handshake.clear();
  flow.record_at = 0;
  flow.start = seq;
  flow.rebases++;
  drain(flow);
}

void FlowTable::insert(Flow& flow, uint32_t offset, const uint8_t* data, size_t len) {
  if (offset >= kMaxFlowBytes) return;
  len = std::min<size_t>(len, kMaxFlowBytes - offset);
  const size_t have = flow.data.size();
  if (offset + len <= have) return;  // a retransmission of bytes already held
  if (offset <= have) {
    const size_t skip = have - offset;
    flow.data.append(reinterpret_cast<const char*>(data) + skip, len - skip);
    buffered_ += len - skip;
    drain(flow);
    return;
  }
  if (flow.pending.size() >= kMaxPendingSegments || flow.pending_bytes + len > 2 * kMaxFlowBytes) return;
  auto [it, added] = flow.pending.try_emplace(offset);
  if (!added && it->second.size() >= len) return;
  flow.pending_bytes += len - it->second.size();
  buffered_ += len - it->second.size();
  it->second.assign(reinterpret_cast<const char*>(data), len);
}

// Moves the waiting segments that the stream now reaches onto its end.
void FlowTable::drain(Flow& flow) {
  while (!flow.pending.empty()) {
    auto it = flow.pending.begin();
    const size_t have = flow.data.size();
    if (it->first > have) return;
    const size_t end = it->first + it->second.size();
    if (end > have) {
      flow.data.append(it->second, have - it->first, end - have);
      buffered_ += end - have;
    }
    flow.pending_bytes -= it->second.size();
    buffered_ -= it->second.size();
    flow.pending.erase(it);
  }
}

bool FlowTable::scan(Flow& flow, const Segment& s, std::vector<FoundHello>& found) {
  Truncation trunc;
  for (;;) {
    ByteCursor c(reinterpret_cast<const uint8_t*>(flow.data.data()), flow.data.size(), &trunc);
    uint8_t type;
    uint16_t record_len;
    ByteCursor body;
    if (!c.skip(flow.record_at, "records read")) return false;
    if (!c.read_u8(type, "record type")) return false;
    if (type != 0x16) return true;  // not a TLS handshake from a client
    if (!c.skip(2, "record version") || !c.read_u16(record_len, "record length") ||
        !c.read_bytes(record_len, body, "record body")) {
      // Give up on a stream that can no longer hold the hello.
      return flow.data.size() >= kMaxFlowBytes;
    }
    flow.handshake.append(reinterpret_cast<const char*>(body.data()), body.remaining());
    buffered_ += body.remaining();
    flow.record_at = flow.data.size() - c.remaining();

    ByteCursor message(reinterpret_cast<const uint8_t*>(flow.handshake.data()), flow.handshake.size(), &trunc);
    uint8_t handshake_type;
    uint32_t handshake_len;
    if (!message.read_u8(handshake_type, "handshake type")) continue;
    if (handshake_type != 0x01) return true;
    if (!message.read_u24(handshake_len, "handshake length")) continue;
    if (handshake_len > 0xFFFF - 4) return true;  // larger than any record can carry whole
    if (message.remaining() < handshake_len) continue;

    FoundHello hello;
    hello.message.assign(flow.handshake, 0, 4 + handshake_len);
    if (flow.record_at == 5 + flow.handshake.size()) {  // one record: keep it as captured
      hello.records.assign(flow.data, 0, flow.record_at);
    } else {
      const char header[5] = {0x16, 0x03, 0x01, static_cast<char>(hello.message.size() >> 8),
                              static_cast<char>(hello.message.size() & 0xFF)};
      hello.records.reserve(sizeof(header) + hello.message.size());
      hello.records.append(header, sizeof(header));
      hello.records.append(hello.message);
    }
    hello.time = flow.first_time;
    hello.where = s;
    hello.where.payload = nullptr;
    hello.where.payload_len = 0;
    found.push_back(std::move(hello));
    return true;
  }
}

void FlowTable::add(const Segment& s, Timestamp time, std::vector<FoundHello>& found) {
  const Key key = key_of(s);
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    if (s.payload_len == 0 && !s.syn) return;  // a bare ACK or FIN: nothing to follow
    if (flows_.size() >= limits_.max_flows) sweep(time.sec);
    it = flows_.try_emplace(key).first;
  }
  Flow& flow = it->second;
  flow.last_seen = time.known ? time.sec : flow.last_seen;
  flow.last_touch = ++touches_;

  if (s.syn) {
    const uint32_t start = s.seq + 1;
    // A SYN with a new ISN on a known 4-tuple is a new connection.
    if (flow.syn_seen && flow.start != start) reset(flow);
    if (!flow.syn_seen && flow.have_start && !flow.done) {
      rebase(flow, start);  // data seen before the SYN (reordered): keep it
    }
    if (!flow.syn_seen && flow.done) reset(flow);
    flow.syn_seen = flow.have_start = true;
    flow.start = start;
    // Segments that arrived before their SYN may now be in order.
    if (!flow.done && !flow.data.empty() && scan(flow, s, found)) finish(flow);
  }
  if (flow.done || s.payload_len == 0) return;
  if (!flow.have_start) {
    flow.have_start = true;
    flow.start = s.seq;
  }
  auto offset = static_cast<int32_t>(s.seq - flow.start);
  const uint8_t* payload = s.payload;
  size_t len = s.payload_len;
  if (offset < 0) {
    if (!flow.syn_seen && flow.rebases < kMaxRebases &&
        static_cast<size_t>(-static_cast<int64_t>(offset)) < kMaxFlowBytes) {
      rebase(flow, s.seq);
      offset = 0;
    } else {
      // Bytes before the stream's start: keep only what reaches past it.
      const auto before = static_cast<size_t>(-static_cast<int64_t>(offset));
      if (before >= len) return;
      payload += before;
      len -= before;
      offset = 0;
    }
  }
  if (!flow.first_time.known || offset == 0) flow.first_time = time;
  insert(flow, static_cast<uint32_t>(offset), payload, len);
  if (flow.data.empty()) return;
  if (scan(flow, s, found)) finish(flow);
  if (buffered_ > limits_.max_buffered_bytes) sweep(time.sec);
  if (touches_ >= next_age_sweep_) {
    sweep(time.sec);
  }
}

// Drops flows idle too long, then, while over half a limit, the flows
// touched longest ago. Run when a limit is reached or after as many packets
// as there are flows, so its cost is spread thin over the packets.
void FlowTable::sweep(int64_t now) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (now - it->second.last_seen > limits_.idle_seconds) {
      finish(it->second);
      it = flows_.erase(it);
      evicted_++;
    } else {
      ++it;
    }
  }
  if (flows_.size() >= limits_.max_flows / 2 || buffered_ > limits_.max_buffered_bytes / 2) {
    std::vector<uint64_t> touches;
    touches.reserve(flows_.size());
    for (const auto& [key, flow] : flows_) touches.push_back(flow.last_touch);
    const size_t keep = std::min(flows_.size(), limits_.max_flows / 2);
    // Keep the newest |keep| flows, then fewer while too many bytes are held.
    std::nth_element(touches.begin(), touches.end() - static_cast<ptrdiff_t>(keep), touches.end());
    uint64_t cutoff = keep == flows_.size() ? 0 : touches[touches.size() - keep];
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second.last_touch < cutoff) {
        finish(it->second);
        it = flows_.erase(it);
        evicted_++;
      } else {
        ++it;
      }
    }
    if (buffered_ > limits_.max_buffered_bytes / 2) {
      std::vector<std::pair<uint64_t, const Key*>> held;
      for (const auto& [key, flow] : flows_) {
        if (!flow.done) held.emplace_back(flow.last_touch, &key);
      }
      std::sort(held.begin(), held.end());
      std::vector<Key> drop;
      size_t freed = 0;
      for (const auto& [touch, key] : held) {
        if (buffered_ - freed <= limits_.max_buffered_bytes / 2) break;
        const Flow& flow = flows_.find(*key)->second;
        freed += flow.data.size() + flow.pending_bytes + flow.handshake.size();
        drop.push_back(*key);
      }
      for (const Key& key : drop) {
        auto it = flows_.find(key);
        finish(it->second);
        flows_.erase(it);
        evicted_++;
      }
    }
  }
  next_age_sweep_ = touches_ + std::max<uint64_t>(1 << 16, flows_.size());
}

}  // namespace velk::capture
