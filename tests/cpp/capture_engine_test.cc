// The capture engine: pcap/pcapng framing, link layers, TCP reassembly of the
// client's first flight, the published JA3/JA4, and its limits on hostile
// captures. Captures are built here byte by byte.
#include "capture/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/hello.h"
#include "capture/hello_row.h"
#include "capture/row_json.h"

namespace velk::capture {
namespace {

using Bytes = std::string;

Bytes read_fixture(const char* name) {
  std::ifstream in(std::string(VELK_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void put32le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>(v >> (8 * i)));
}
void put16le(Bytes& b, uint16_t v) {
  b.push_back(static_cast<char>(v));
  b.push_back(static_cast<char>(v >> 8));
}

struct Conn {
  int family = 4;
  uint16_t sport = 40000;
  uint16_t dport = 443;
  uint8_t last = 1;  // last byte of the client address
};

Bytes tcp(const Conn& c, uint32_t seq, uint8_t flags, const Bytes& payload) {
  Bytes t;
  put16(t, c.sport);
  put16(t, c.dport);
  put32(t, seq);
  put32(t, 0);
  t.push_back(0x50);
  t.push_back(static_cast<char>(flags));
  put16(t, 65535);
  put32(t, 0);
  return t + payload;
}

Bytes ipv4(const Conn& c, const Bytes& segment, const Bytes& options = {}) {
  Bytes ip;
  ip.push_back(static_cast<char>(0x40 | (5 + options.size() / 4)));
  ip.push_back(0);
  put16(ip, static_cast<uint16_t>(20 + options.size() + segment.size()));
  put32(ip, 0);
  ip.push_back(64);
  ip.push_back(6);
  put16(ip, 0);
  put32(ip, 0x0A000000u | c.last);
  put32(ip, 0x0A090909u);
  return ip + options + segment;
}

Bytes ipv6(const Conn& c, const Bytes& segment, bool extension_headers) {
  Bytes ext;
  uint8_t next = 6;
  if (extension_headers) {
    // hop-by-hop (8 bytes) then destination options (16 bytes) then TCP.
    ext = Bytes("\x3c\x00", 2) + Bytes(6, '\x01') + Bytes("\x06\x01", 2) + Bytes(14, '\x01');
    next = 0;
  }
  Bytes ip;
  put32(ip, 0x60000000u);
  put16(ip, static_cast<uint16_t>(ext.size() + segment.size()));
  ip.push_back(static_cast<char>(next));
  ip.push_back(64);
  Bytes src(16, '\0'), dst(16, '\0');
  src[0] = '\xfd';
  src[15] = static_cast<char>(c.last);
  dst[0] = '\xfd';
  dst[15] = '\x09';
  return ip + src + dst + ext + segment;
}

enum class Link { Ethernet, Vlan, Sll, Sll2, Null, Raw };

uint32_t link_type(Link l) {
  switch (l) {
    case Link::Ethernet:
    case Link::Vlan:
      return 1;
    case Link::Sll:
      return 113;
    case Link::Sll2:
      return 276;
    case Link::Null:
      return 0;
    case Link::Raw:
      return 101;
  }
  return 1;
}

Bytes frame(Link l, int family, const Bytes& ip) {
  const uint16_t ethertype = family == 6 ? 0x86DD : 0x0800;
  Bytes f;
  switch (l) {
    case Link::Ethernet:
      f = Bytes(12, '\x02');
      put16(f, ethertype);
      break;
    case Link::Vlan:
      f = Bytes(12, '\x02');
      put16(f, 0x88A8);
      put16(f, 10);
      put16(f, 0x8100);
      put16(f, 20);
      put16(f, ethertype);
      break;
    case Link::Sll:
      f = Bytes(14, '\0');
      put16(f, ethertype);
      break;
    case Link::Sll2:
      put16(f, ethertype);
      f += Bytes(18, '\0');
      break;
    case Link::Null:
      put32le(f, family == 6 ? 30 : 2);
      break;
    case Link::Raw:
      break;
  }
  return f + ip;
}

struct Packet {
  Bytes data;
  uint32_t sec = 1700000000;
};

Bytes pcap(const std::vector<Packet>& packets, uint32_t link = 1) {
  Bytes b;
  put32le(b, 0xA1B2C3D4);
  put16le(b, 2);
  put16le(b, 4);
  put32le(b, 0);
  put32le(b, 0);
  put32le(b, 262144);
  put32le(b, link);
  uint32_t usec = 0;
  for (const Packet& p : packets) {
    put32le(b, p.sec);
    put32le(b, usec++);
    put32le(b, static_cast<uint32_t>(p.data.size()));
    put32le(b, static_cast<uint32_t>(p.data.size()));
    b += p.data;
  }
  return b;
}

Bytes pcapng(const std::vector<Packet>& packets, uint32_t link = 1) {
  auto block = [](uint32_t type, const Bytes& body) {
    Bytes padded = body + Bytes((4 - body.size() % 4) % 4, '\0');
    Bytes b;
    put32(b, type);
    put32(b, static_cast<uint32_t>(12 + padded.size()));
    b += padded;
    put32(b, static_cast<uint32_t>(12 + padded.size()));
    return b;
  };
  Bytes shb;
  put32(shb, 0x1A2B3C4D);
  put16(shb, 1);
  put16(shb, 0);
  put32(shb, 0xFFFFFFFF);
  put32(shb, 0xFFFFFFFF);
  Bytes idb;
  put16(idb, static_cast<uint16_t>(link));
  put16(idb, 0);
  put32(idb, 0);
  put16(idb, 9);  // if_tsresol: nanoseconds
  put16(idb, 1);
  idb += Bytes("\x09\0\0\0", 4);
  put32(idb, 0);
  Bytes out = block(0x0A0D0D0A, shb) + block(1, idb);
  for (const Packet& p : packets) {
    const uint64_t ns = uint64_t{p.sec} * 1000000000u + 123456789u;
    Bytes epb;
    put32(epb, 0);
    put32(epb, static_cast<uint32_t>(ns >> 32));
    put32(epb, static_cast<uint32_t>(ns));
    put32(epb, static_cast<uint32_t>(p.data.size()));
    put32(epb, static_cast<uint32_t>(p.data.size()));
    out += block(6, epb + p.data);
  }
  return out;
}

// The packets of one connection: SYN, then the hello cut into |pieces|.
std::vector<Packet> connection(const Conn& c, Link l, const Bytes& hello, size_t piece, uint32_t isn = 1000,
                               bool ipv6_ext = false) {
  auto wrap = [&](const Bytes& seg) {
    return frame(l, c.family, c.family == 6 ? ipv6(c, seg, ipv6_ext) : ipv4(c, seg));
  };
  std::vector<Packet> out{{wrap(tcp(c, isn, 0x02, {}))}};
  for (size_t at = 0; at < hello.size(); at += piece) {
    out.push_back({wrap(tcp(c, isn + 1 + static_cast<uint32_t>(at), 0x18, hello.substr(at, piece)))});
  }
  return out;
}

std::vector<HelloRow> read_all(const Bytes& capture, size_t chunk, std::string* error = nullptr,
                               FlowLimits limits = {}) {
  CaptureEngine engine(limits);
  std::vector<HelloRow> rows;
  bool ok = true;
  for (size_t at = 0; at < capture.size() && ok; at += chunk) {
    ok = engine.feed(reinterpret_cast<const uint8_t*>(capture.data()) + at, std::min(chunk, capture.size() - at), rows);
  }
  ok = ok && engine.finish();
  if (error != nullptr) *error = ok ? "" : engine.error();
  return rows;
}

TEST(CaptureHello, PublishedJa3UsesTheHellosVersionAndPointFormats) {
  // curl's hello offers point formats 0-1-2; JA3 tools print this hash for it.
  const Bytes curl = read_fixture("clienthello-curl.bin");
  auto row = describe_hello(curl);
  ASSERT_TRUE(row.ok()) << row.error().detail();
  EXPECT_EQ(row.value().ja3_hash, "0149f47eabf9a20d0893e2a44e5a6323");
  EXPECT_TRUE(row.value().ja3.ends_with(",0-1-2"));
  EXPECT_TRUE(row.value().ja3.starts_with("771,"));
  EXPECT_EQ(md5_hex(row.value().ja3_record), "f2246759119a7ba4909ee5002c015c5b");
  EXPECT_EQ(row.value().ja4, "t13d3112h2_e8f1e7e78f70_b26ce05bbdd6");
}

TEST(CaptureHello, MalformedHellosAreErrors) {
  const Bytes curl = read_fixture("clienthello-curl.bin");
  for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, size_t{9}, size_t{44}, curl.size() - 1}) {
    EXPECT_FALSE(describe_hello(curl.substr(0, cut)).ok()) << cut;
  }
  EXPECT_FALSE(describe_hello("GET / HTTP/1.1\r\n").ok());
}

struct LinkCase {
  Link link;
  int family;
  bool ipv6_ext;
};

class CaptureLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(CaptureLinks, EveryLinkLayerGivesTheSameRow) {
  const Bytes hello = read_fixture("clienthello-chromium.bin");
  const auto expected = describe_hello(hello);
  ASSERT_TRUE(expected.ok());
  Conn c;
  c.family = GetParam().family;
  const auto packets = connection(c, GetParam().link, hello, 100, 1000, GetParam().ipv6_ext);
  for (const Bytes& capture :
       {pcap(packets, link_type(GetParam().link)), pcapng(packets, link_type(GetParam().link))}) {
    std::string error;
    const auto rows = read_all(capture, 4096, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ja4, expected.value().ja4);
    EXPECT_EQ(rows[0].ja3, expected.value().ja3);
    EXPECT_EQ(rows[0].sni, expected.value().sni);
    EXPECT_EQ(rows[0].src, c.family == 6 ? "[fd00::1]:40000" : "10.0.0.1:40000");
    EXPECT_EQ(rows[0].time.sec, 1700000000);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, CaptureLinks,
                         ::testing::Values(LinkCase{Link::Ethernet, 4, false}, LinkCase{Link::Vlan, 4, false},
                                           LinkCase{Link::Sll, 4, false}, LinkCase{Link::Sll2, 6, false},
                                           LinkCase{Link::Null, 4, false}, LinkCase{Link::Raw, 6, true},
                                           LinkCase{Link::Ethernet, 6, true}, LinkCase{Link::Vlan, 6, false}));

TEST(CaptureReassembly, SplitReorderedAndDuplicatedSegmentsGiveOneHello) {
  const Bytes hello = read_fixture("clienthello-chromium.bin");
  const auto expected = describe_hello(hello).value();
  Conn c;
  auto packets = connection(c, Link::Ethernet, hello, 7);
  // Reversed after the SYN, every segment twice, and an overlapping resend.
  std::vector<Packet> shuffled{packets[0]};
  for (size_t i = packets.size() - 1; i >= 1; i--) {
    shuffled.push_back(packets[i]);
    shuffled.push_back(packets[i]);
  }
  shuffled.push_back({frame(Link::Ethernet, 4, ipv4(c, tcp(c, 1001, 0x18, hello.substr(0, 30))))});
  for (const auto& capture : {packets, shuffled}) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}, size_t{1} << 20}) {
      const auto rows = read_all(pcap(capture), chunk);
      ASSERT_EQ(rows.size(), 1u) << chunk;
      EXPECT_EQ(rows[0].ja4_r, expected.ja4_r);
      EXPECT_EQ(rows[0].raw, hello);
    }
  }
}

TEST(CaptureReassembly, SegmentsWithoutTheirSynOrBeforeIt) {
  // Without a SYN the stream starts at the first segment seen (a capture
  // begun mid-connection decides at once that a flow is no hello); the
  // rest may come in any order, and a SYN seen late changes nothing.
  const Bytes hello = read_fixture("clienthello-curl.bin");
  Conn c;
  auto packets = connection(c, Link::Raw, hello, 50);
  std::vector<Packet> no_syn{packets[1]};
  no_syn.insert(no_syn.end(), packets.rbegin(), packets.rend() - 2);
  std::vector<Packet> syn_late{packets[1], packets[3], packets[0], packets[2]};
  syn_late.insert(syn_late.end(), packets.begin() + 4, packets.end());
  for (const auto& capture : {no_syn, syn_late}) {
    const auto rows = read_all(pcap(capture, 101), 512);
    ASSERT_EQ(rows.size(), 1u) << capture.size();
    EXPECT_EQ(rows[0].raw, hello);
  }
  // Mid-stream bytes first: not a hello, and nothing held for the flow.
  std::vector<Packet> mid_stream(packets.begin() + 2, packets.end());
  EXPECT_EQ(read_all(pcap(mid_stream, 101), 512).size(), 0u);
}

TEST(CaptureReassembly, ANewSynOnTheSameFourTupleIsANewConnection) {
  const Bytes first = read_fixture("clienthello-curl.bin");
  const Bytes second = read_fixture("clienthello-chromium.bin");
  Conn c;
  auto packets = connection(c, Link::Ethernet, first, 1000, 1000);
  const auto again = connection(c, Link::Ethernet, second, 1000, 900000);
  packets.insert(packets.end(), again.begin(), again.end());
  const auto rows = read_all(pcap(packets), 1 << 16);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].raw, first);
  EXPECT_EQ(rows[1].raw, second);
}

TEST(CaptureReassembly, HelloOverSeveralTlsRecords) {
  const Bytes hello = read_fixture("clienthello-curl.bin");
  const Bytes message = hello.substr(5);
  Bytes records;
  for (size_t at = 0; at < message.size(); at += 100) {
    const Bytes part = message.substr(at, 100);
    records += Bytes("\x16\x03\x01", 3);
    put16(records, static_cast<uint16_t>(part.size()));
    records += part;
  }
  Conn c;
  const auto rows = read_all(pcap(connection(c, Link::Ethernet, records, 1)), 1 << 16);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ja3, describe_hello(hello).value().ja3);
}

TEST(CaptureReassembly, OneByteSegmentsAndAGapStayBounded) {
  // 16,000 one-byte segments in order, then a flow missing its first byte
  // with 20,000 segments behind it: every segment is taken in amortised
  // constant time and the waiting flow holds at most its caps.
  Bytes hello = read_fixture("clienthello-chromium.bin");
  Conn c;
  auto packets = connection(c, Link::Ethernet, hello, 1);
  Conn gap;
  gap.sport = 40001;
  packets.push_back({frame(Link::Ethernet, 4, ipv4(gap, tcp(gap, 5000, 0x02, {})))});
  for (uint32_t i = 1; i <= 20000; i++) {
    packets.push_back({frame(Link::Ethernet, 4, ipv4(gap, tcp(gap, 5001 + i, 0x18, Bytes(1, '\x16'))))});
  }
  CaptureEngine engine;
  std::vector<HelloRow> rows;
  const Bytes capture = pcap(packets);
  ASSERT_TRUE(engine.feed(reinterpret_cast<const uint8_t*>(capture.data()), capture.size(), rows));
  ASSERT_TRUE(engine.finish());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw, hello);
  EXPECT_LE(engine.flows().buffered_bytes(), kMaxPendingSegments);
}

TEST(CaptureReassembly, FlowCountAndBufferedBytesAreBounded) {
  // Thousands of flows that each send half a hello and stop.
  const Bytes hello = read_fixture("clienthello-chromium.bin");
  std::vector<Packet> packets;
  for (uint16_t i = 0; i < 5000; i++) {
    Conn c;
    c.sport = static_cast<uint16_t>(1024 + i);
    packets.push_back({frame(Link::Ethernet, 4, ipv4(c, tcp(c, 7, 0x18, hello.substr(0, hello.size() / 2))))});
  }
  Conn last;
  last.sport = 999;
  const auto tail = connection(last, Link::Ethernet, hello, 500);
  packets.insert(packets.end(), tail.begin(), tail.end());
  FlowLimits limits;
  limits.max_flows = 256;
  limits.max_buffered_bytes = 100000;
  CaptureEngine engine(limits);
  std::vector<HelloRow> rows;
  const Bytes capture = pcap(packets);
  size_t peak_flows = 0, peak_bytes = 0;
  for (size_t at = 0; at < capture.size(); at += 4096) {
    ASSERT_TRUE(engine.feed(reinterpret_cast<const uint8_t*>(capture.data()) + at,
                            std::min<size_t>(4096, capture.size() - at), rows));
    peak_flows = std::max(peak_flows, engine.flows().flow_count());
    peak_bytes = std::max(peak_bytes, engine.flows().buffered_bytes());
  }
  EXPECT_LE(peak_flows, limits.max_flows);
  EXPECT_LE(peak_bytes, limits.max_buffered_bytes + hello.size());
  EXPECT_GT(engine.flows().evicted(), 0u);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].src, "10.0.0.1:999");
}

TEST(CaptureFiles, HugeLengthsAreRefusedBeforeAnyAllocation) {
  Bytes huge_record = pcap({});
  put32le(huge_record, 0);
  put32le(huge_record, 0);
  put32le(huge_record, 0xFFFFFFF0u);
  put32le(huge_record, 0xFFFFFFF0u);
  huge_record += Bytes(34, '\0');
  Bytes huge_block = pcapng({});
  put32(huge_block, 6);
  put32(huge_block, 0xFFFFFFF0u);
  for (const Bytes& capture : {huge_record, huge_block}) {
    CaptureEngine engine;
    std::vector<HelloRow> rows;
    EXPECT_FALSE(engine.feed(reinterpret_cast<const uint8_t*>(capture.data()), capture.size(), rows));
    EXPECT_TRUE(engine.header_read());
    EXPECT_NE(engine.error().find("unreadable capture"), std::string::npos) << engine.error();
    EXPECT_NE(engine.error().find("over the limit"), std::string::npos) << engine.error();
  }
}

TEST(CaptureFiles, NotACaptureIsKnownFromTheFirstBytes) {
  CaptureEngine engine;
  std::vector<HelloRow> rows;
  const Bytes zeros(4, '\0');
  EXPECT_FALSE(engine.feed(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size(), rows));
  EXPECT_FALSE(engine.header_read());
  EXPECT_EQ(engine.error(), "not a pcap or pcapng capture");
}

TEST(CaptureFiles, ACutCaptureKeepsItsRowsAndSaysWhere) {
  const Bytes hello = read_fixture("clienthello-curl.bin");
  std::vector<Packet> packets;
  for (uint16_t i = 0; i < 4; i++) {
    Conn c;
    c.sport = static_cast<uint16_t>(2000 + i);
    const auto conn = connection(c, Link::Ethernet, hello, 2000);
    packets.insert(packets.end(), conn.begin(), conn.end());
  }
  const Bytes whole = pcap(packets);
  std::string error;
  EXPECT_EQ(read_all(whole, 333, &error).size(), 4u);
  EXPECT_EQ(error, "");
  const auto rows = read_all(whole.substr(0, whole.size() * 5 / 8), 333, &error);
  EXPECT_GT(rows.size(), 0u);
  EXPECT_LT(rows.size(), 4u);
  EXPECT_NE(error.find("ends inside a record"), std::string::npos) << error;
}

TEST(CaptureFiles, EveryPrefixOfACaptureIsReadWithoutFault) {
  const Bytes hello = read_fixture("clienthello-curl.bin");
  Conn c;
  const auto packets = connection(c, Link::Ethernet, hello, 300);
  for (const Bytes& capture : {pcap(packets), pcapng(packets)}) {
    for (size_t cut = 0; cut <= capture.size(); cut += 7) {
      std::string error;
      const auto rows = read_all(capture.substr(0, cut), 64, &error);
      EXPECT_EQ(rows.size(), cut == capture.size() ? 1u : 0u) << cut;
      if (cut < 24 || cut == capture.size()) {
        EXPECT_EQ(error.empty(), cut == capture.size()) << cut;
      }
    }
  }
}

TEST(CaptureFiles, PcapngNanosecondTimestamps) {
  const Bytes hello = read_fixture("clienthello-curl.bin");
  Conn c;
  const auto rows = read_all(pcapng(connection(c, Link::Ethernet, hello, 2000)), 100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].time.sec, 1700000000);
  EXPECT_EQ(rows[0].time.nsec, 123456789u);
}

}  // namespace
}  // namespace velk::capture

namespace velk::capture {
namespace {

TEST(CaptureRows, CachedShapesGiveTheRowsOfAFreshReading) {
  // Two hellos of one shape (another random and SNI) and one of another:
  // the cache keys every field its strings are made from.
  Bytes curl = read_fixture("clienthello-curl.bin");
  Bytes other_random = curl;
  other_random[20] = static_cast<char>(other_random[20] ^ 0x55);
  const Bytes chromium = read_fixture("clienthello-chromium.bin");
  Describer describer;
  for (const Bytes& hello : {curl, chromium, other_random, curl}) {
    auto cached = describer.describe(hello);
    auto fresh = describe_hello(hello);
    ASSERT_TRUE(cached.ok() && fresh.ok());
    EXPECT_EQ(cached.value().ja3, fresh.value().ja3);
    EXPECT_EQ(cached.value().ja4_r, fresh.value().ja4_r);
    EXPECT_EQ(cached.value().ja4_record, fresh.value().ja4_record);
    EXPECT_EQ(cached.value().raw, hello);
  }
  EXPECT_NE(describer.describe(chromium).value().ja4, describer.describe(curl).value().ja4);
}

TEST(CaptureRows, IsoTimesAndJsonStrings) {
  EXPECT_EQ(iso_time(Timestamp{0, 0, true}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_time(Timestamp{951782400, 999999000, true}), "2000-02-29T00:00:00.999999+00:00");
  EXPECT_EQ(iso_time(Timestamp{-1, 5000, true}), "1969-12-31T23:59:59.000005+00:00");
  EXPECT_EQ(iso_time(Timestamp{253402300800, 0, true}), std::nullopt);  // year 10000
  EXPECT_EQ(iso_time(Timestamp{}), std::nullopt);
  std::string out;
  append_json_string(out, "a\"b\\c\n\x01\x7f\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\u0001\\u007f\\u00e9\\ud83d\\ude00\"");
}

}  // namespace
}  // namespace velk::capture

namespace velk::capture {
namespace {

TEST(CaptureFiles, InterfacesPerSectionAreBounded) {
  // A pcapng of nothing but interface blocks: refused past the limit
  // instead of a table growing with the file.
  Bytes capture = pcapng({});
  Bytes idb;
  put32(idb, 1);
  put32(idb, 20);
  put16(idb, 1);
  put16(idb, 0);
  put32(idb, 0);
  put32(idb, 20);
  for (size_t i = 0; i < kMaxInterfaces + 10; i++) capture += idb;
  CaptureEngine engine;
  std::vector<HelloRow> rows;
  EXPECT_FALSE(engine.feed(reinterpret_cast<const uint8_t*>(capture.data()), capture.size(), rows));
  EXPECT_NE(engine.error().find("interfaces"), std::string::npos) << engine.error();
}

}  // namespace
}  // namespace velk::capture
