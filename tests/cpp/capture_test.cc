/*
 * Checks parse_client_hello, which turns raw TLS record bytes into a Fingerprint or into a Usage
 * error whose detail names the field that ran short. The helpers build inputs by hand.
 * worked_example gives one complete 84-byte record, frame wraps a ClientHello body in record and
 * handshake headers, and hello_with_extensions puts a fixed body around a caller's extensions
 * block. parse_ok and parse_error run the parser and log a gtest failure when the outcome is not
 * the expected one. The cases cover field values, GREASE handling, repeated extensions, trailing
 * bytes and each truncation message.
 */
#include "fingerprint/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_bytes.h"

namespace velk {
namespace {

// The 84-byte ClientHello: GREASE extension, supported_groups, ALPN, padding.
std::vector<uint8_t> worked_example() {
  // Record length 0x4f = 79 is the 4-byte handshake header plus the 0x4b = 75 byte body, and the
  // 5-byte record header brings the total to 84. The 64 hex digits make the 32-byte random, and
  // the cipher list 0a 0a 13 01 holds a GREASE entry ahead of 0x1301.
  return hex_bytes(
      "16 03 01 00 4f"
      "01 00 00 4b"
      "03 03" +
      std::string(64, '1') +
      "00"
      "00 04 0a 0a 13 01"
      "01 00"
      "00 1e"
      "1a 1a 00 00"
      "00 0a 00 06 00 04 3a 3a 00 1d"
      "00 10 00 05 00 03 02 68 32"
      "00 15 00 03 00 00 00");
}

// Wraps a ClientHello body (from client_version on) in handshake and record
// headers.
std::vector<uint8_t> frame(const std::vector<uint8_t>& hello) {
  // Writes the 5-byte record header, then the 4-byte handshake header, whose 24-bit length has a
  // zero top byte, so n and n + 4 must fit in 16 bits. For a 70-byte body the record length is 74
  // (00 4a) and the handshake length is 00 00 46.
  const size_t n = hello.size();
  std::vector<uint8_t> out;
  out.reserve(n + 9);
  for (size_t v : {size_t{0x16}, size_t{0x03}, size_t{0x01}, (n + 4) >> 8, (n + 4) & 0xFF, size_t{0x01}, size_t{0x00},
                   n >> 8, n & 0xFF}) {
    out.push_back(static_cast<uint8_t>(v));
  }
  for (uint8_t b : hello) out.push_back(b);
  return out;
}

// A ClientHello body with one cipher (0x1301) and the given extensions block.
std::vector<uint8_t> hello_with_extensions(const std::string& extensions_hex) {
  // The fixed body is version 03 03, a zero random, an empty session id, a cipher list of length 2
  // holding 0x1301, and one null compression method. The 2-byte extensions length is taken from
  // the decoded hex, so an empty string gives a block of length zero.
  std::vector<uint8_t> ext = hex_bytes(extensions_hex);
  std::vector<uint8_t> hello = hex_bytes("03 03" + std::string(64, '0') + "00 00 02 13 01 01 00");
  hello.push_back(static_cast<uint8_t>(ext.size() >> 8));
  hello.push_back(static_cast<uint8_t>(ext.size()));
  hello.insert(hello.end(), ext.begin(), ext.end());
  return frame(hello);
}

// On failure the EXPECT marks the test failed and prints the parser's detail. A default
// Fingerprint is then returned, so the remaining field checks still run instead of reading a
// missing value.
Fingerprint parse_ok(const std::vector<uint8_t>& raw) {
  auto r = parse_client_hello(raw.data(), raw.size());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail());
  return r.ok() ? r.value() : Fingerprint{};
}

// Every parse failure here is expected to be of kind Usage. An unexpected success returns an empty
// string, which matches no expected message.
std::string parse_error(const std::vector<uint8_t>& raw) {
  auto r = parse_client_hello(raw.data(), raw.size());
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), ErrorKind::Usage);
  return r.error().detail();
}

TEST(ParseClientHello, WorkedExample) {
  auto raw = worked_example();
  ASSERT_EQ(raw.size(), 84u);
  Fingerprint fp = parse_ok(raw);
  // The GREASE cipher 0x0a0a is dropped, which leaves only 0x1301 = 4865.
  EXPECT_EQ(fp.cipher_suites, (std::vector<uint16_t>{4865}));
  // The GREASE extension type is kept in the order as 65534, while the GREASE group 0x3a3a inside
  // supported_groups is dropped.
  EXPECT_EQ(fp.extensions_order, (std::vector<uint16_t>{65534, 10, 16, 21}));
  EXPECT_EQ(fp.supported_groups, (std::vector<uint16_t>{29}));
  EXPECT_EQ(fp.alpn, (std::vector<std::string>{"h2"}));
  EXPECT_EQ(fp.padding, std::optional<uint64_t>(3));
  EXPECT_TRUE(fp.grease);
  // alps_use_new_codepoint and permute_extensions are expected true even though this hello carries
  // no ALPS extension.
  EXPECT_TRUE(fp.alps_use_new_codepoint);
  EXPECT_TRUE(fp.permute_extensions);
  EXPECT_EQ(fp.ech.kind, EchMode::Kind::Off);
  EXPECT_TRUE(fp.key_shares.empty());
  EXPECT_TRUE(fp.signature_algorithms.empty());
  EXPECT_TRUE(fp.alps.empty());
  EXPECT_TRUE(fp.compress_certificate.empty());
  EXPECT_FALSE(fp.record_size_limit.has_value());
}

TEST(ParseClientHello, TrailingBytesAreIgnoredAtEveryLevel) {
  const Fingerprint base = parse_ok(worked_example());
  // After the record.
  auto raw = worked_example();
  raw.push_back(0x99);
  EXPECT_EQ(to_map(parse_ok(raw)), to_map(base));
  // After the handshake message (record length grows, handshake length not).
  raw = worked_example();
  // Byte 4 is the low byte of the record length. Adding 2 makes the record cover the two appended
  // bytes, while the handshake length in bytes 6 to 8 still ends before them.
  raw[4] += 2;
  raw.insert(raw.end(), {0xAA, 0xBB});
  EXPECT_EQ(to_map(parse_ok(raw)), to_map(base));
  // After the extensions block (handshake and record lengths grow).
  raw = worked_example();
  // Bytes 4 and 8 are the low bytes of the record and handshake lengths. Both grow by one to cover
  // a byte after the extensions block, whose own 2-byte length stays unchanged.
  raw[4] += 1;
  raw[8] += 1;
  raw.push_back(0x00);
  EXPECT_EQ(to_map(parse_ok(raw)), to_map(base));
}

TEST(ParseClientHello, BodyBytesBeyondWhatIsReadAreIgnored) {
  // record_size_limit with two extra bytes; supported_groups list with an odd
  // final byte.
  auto fp = parse_ok(hello_with_extensions("00 1c 00 04 40 01 ff ff  00 0a 00 05 00 03 00 1d 17"));
  // 0x4001 = 16385 is read from the first two of the four body bytes. The supported_groups list
  // length of 3 yields one group, and the leftover 0x17 byte is skipped.
  EXPECT_EQ(fp.record_size_limit, std::optional<uint16_t>(16385));
  EXPECT_EQ(fp.supported_groups, (std::vector<uint16_t>{29}));
}

// One named input plus the exact detail text that parse_error must return. The name becomes the
// test's suffix through the lambda at the end of the instantiation.
struct FailureCase {
  const char* name;
  std::vector<uint8_t> raw;
  const char* message;
};

class ParseFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ParseFailure, ExactMessage) { EXPECT_EQ(parse_error(GetParam().raw), GetParam().message); }

// The cipher length of 3 covers 13 01 13, and 01 00 then forms the compression field. The list is
// fully present, so only its odd length can fail.
std::vector<uint8_t> odd_cipher_list() {
  return frame(hex_bytes("03 03" + std::string(64, '0') + "00 00 03 13 01 13 01 00"));
}

// Each truncation message gives how many bytes the field needs and how many remain. In
// handshake_in_two_records the handshake length 00 01 00 is 256, but the 6-byte record leaves 2
// bytes after the 4-byte header, so records are not joined. In key_share_key the 16-byte extension
// holds list length 14, group 0x001d and key length 0x20 = 32, followed by only 10 bytes. In
// alps_proto the second list length of 1 covers only the 09 length byte, so the 9-byte protocol
// has 0 left.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseFailure,
    testing::Values(
        FailureCase{"empty", {}, "truncated ClientHello: need 1 more bytes for record type, have 0"},
        FailureCase{"not_handshake", {0x17}, "expected TLS handshake record (0x16), got 0x17"},
        FailureCase{"no_version", {0x16, 0x03}, "truncated ClientHello: need 2 more bytes for record version, have 1"},
        FailureCase{"no_length",
                    {0x16, 0x03, 0x01, 0x00},
                    "truncated ClientHello: need 2 more bytes for record length, have 1"},
        FailureCase{"no_body", hex_bytes("16 03 01 00 05"),
                    "truncated ClientHello: need 5 more bytes for record body, have 0"},
        FailureCase{"empty_body", hex_bytes("16 03 01 00 00"),
                    "truncated ClientHello: need 1 more bytes for handshake type, have 0"},
        FailureCase{"server_hello", hex_bytes("16 03 01 00 04 02 00 00 00"), "expected ClientHello (0x01), got 0x02"},
        FailureCase{"short_handshake_length", hex_bytes("16 03 01 00 03 01 00 00"),
                    "truncated ClientHello: need 3 more bytes for handshake length, have 2"},
        FailureCase{"handshake_in_two_records", hex_bytes("16 03 01 00 06 01 00 01 00 03 03"),
                    "truncated ClientHello: need 256 more bytes for handshake body, have 2"},
        FailureCase{"no_random", frame(hex_bytes("03 03 00 00")),
                    "truncated ClientHello: need 32 more bytes for random, have 2"},
        FailureCase{"odd_ciphers", odd_cipher_list(), "cipher_suites length is not even"},
        FailureCase{"ciphers_cut", frame(hex_bytes("03 03" + std::string(64, '0') + "00 00 03 13 01")),
                    "truncated ClientHello: need 3 more bytes for cipher_suites, have 2"},
        FailureCase{"no_compression", frame(hex_bytes("03 03" + std::string(64, '0') + "00 00 02 13 01")),
                    "truncated ClientHello: need 1 more bytes for compression_methods length, have 0"},
        FailureCase{"extensions_length", frame(hex_bytes("03 03" + std::string(64, '0') + "00 00 02 13 01 01 00 00")),
                    "truncated ClientHello: need 2 more bytes for extensions length, have 1"},
        FailureCase{"extension_type", hello_with_extensions("00"),
                    "truncated ClientHello: need 2 more bytes for extension type, have 1"},
        FailureCase{"extension_body", hello_with_extensions("00 00 00 05 00"),
                    "truncated ClientHello: need 5 more bytes for extension body, have 1"},
        FailureCase{"groups_length", hello_with_extensions("00 0a 00 01 00"),
                    "truncated ClientHello: need 2 more bytes for supported_groups length, have 1"},
        FailureCase{"sigalgs", hello_with_extensions("00 0d 00 04 00 04 04 03"),
                    "truncated ClientHello: need 4 more bytes for signature_algorithms, have 2"},
        FailureCase{"alpn_proto", hello_with_extensions("00 10 00 05 00 03 05 68 32"),
                    "truncated ClientHello: need 5 more bytes for alpn proto, have 2"},
        FailureCase{"alpn_list", hello_with_extensions("00 10 00 03 00 04 02"),
                    "truncated ClientHello: need 4 more bytes for alpn list, have 1"},
        FailureCase{"alps_proto", hello_with_extensions("44 69 00 05 00 03 02 68 32 44 69 00 03 00 01 09"),
                    "truncated ClientHello: need 9 more bytes for alps proto, have 0"},
        FailureCase{"compress_count", hello_with_extensions("00 1b 00 00"),
                    "truncated ClientHello: need 1 more bytes for compress_certificate count, have 0"},
        FailureCase{"compress_algs", hello_with_extensions("00 1b 00 02 04 00"),
                    "truncated ClientHello: need 4 more bytes for compress_certificate algs, have 1"},
        FailureCase{"record_size_limit", hello_with_extensions("00 1c 00 01 40"),
                    "truncated ClientHello: need 2 more bytes for record_size_limit, have 1"},
        FailureCase{"key_share_key", hello_with_extensions("00 33 00 10 00 0e 00 1d 00 20" + std::string(20, 'a')),
                    "truncated ClientHello: need 32 more bytes for key_share key, have 10"},
        FailureCase{"key_share_group", hello_with_extensions("00 33 00 03 00 01 00"),
                    "truncated ClientHello: need 2 more bytes for key_share group, have 1"},
        FailureCase{"key_share_length", hello_with_extensions("00 33 00 05 00 03 00 1d 00"),
                    "truncated ClientHello: need 2 more bytes for key_share length, have 1"},
        FailureCase{"key_share_list_length", hello_with_extensions("00 33 00 00"),
                    "truncated ClientHello: need 2 more bytes for key_share list length, have 0"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The list length 3 is read but only one byte follows, so truncation is reported before the
// odd-length check that odd_ciphers reaches.
TEST(ParseClientHello, OddCipherLengthCheckedOnlyAfterTheListIsRead) {
  // Handshake body ends inside the 3-byte list: truncation comes first.
  auto raw = frame(hex_bytes("03 03" + std::string(64, '0') + "00 00 03 13"));
  EXPECT_EQ(parse_error(raw), "truncated ClientHello: need 3 more bytes for cipher_suites, have 1");
}

TEST(ParseClientHello, NoExtensions) {
  // The list 0a 0a 13 01 13 02 loses its GREASE entry, and a GREASE cipher does not set grease.
  // The body ends right after compression, with no extensions length at all.
  auto fp = parse_ok(frame(hex_bytes("03 03" + std::string(64, '0') + "00 00 06 0a 0a 13 01 13 02 01 00")));
  EXPECT_EQ(fp.cipher_suites, (std::vector<uint16_t>{4865, 4866}));
  EXPECT_TRUE(fp.extensions_order.empty());
  EXPECT_FALSE(fp.grease);
  // An empty extensions block is the same.
  auto fp2 = parse_ok(hello_with_extensions(""));
  EXPECT_TRUE(fp2.extensions_order.empty());
  EXPECT_FALSE(fp2.grease);
}

TEST(ParseClientHello, GreaseExtensionsInAnyPosition) {
  // Each GREASE type becomes 65534 at its own position, with duplicates kept, while real types
  // such as 0 and 43 keep their values.
  auto fp = parse_ok(hello_with_extensions("1a 1a 00 00  00 00 00 00  00 2b 00 00  4a 4a 00 01 00"));
  EXPECT_EQ(fp.extensions_order, (std::vector<uint16_t>{65534, 0, 43, 65534}));
  EXPECT_TRUE(fp.grease);
}

TEST(ParseClientHello, GreaseValuesInsideListsAreDroppedWithoutSettingGrease) {
  // GREASE entries inside groups, signature algorithms and key shares are dropped, and grease
  // stays false because only a GREASE extension type sets it. The key_share list of length 9 holds
  // a GREASE group with a 1-byte key, then 0x001d with a zero-length key.
  auto fp = parse_ok(
      hello_with_extensions("00 0a 00 06 00 04 fa fa 00 17"                    // groups
                            "00 0d 00 06 00 04 0a 0a 04 03"                    // sigalgs
                            "00 33 00 0b 00 09 2a 2a 00 01 00 00 1d 00 00"));  // key shares: GREASE, x25519 (empty key)
  EXPECT_EQ(fp.supported_groups, (std::vector<uint16_t>{23}));
  EXPECT_EQ(fp.signature_algorithms, (std::vector<uint16_t>{1027}));
  EXPECT_EQ(fp.key_shares, (std::vector<uint16_t>{29}));
  EXPECT_FALSE(fp.grease);
}

TEST(ParseClientHello, ExtensionBodies) {
  auto fp =
      parse_ok(hello_with_extensions("00 15 00 28" + std::string(80, '0') +  // padding of 40
                                     "00 1c 00 02 40 01"                     // record_size_limit 16385
                                     "00 1b 00 07 06 00 02 00 03 7a 7a"  // compress_certificate brotli, zstd, GREASE
                                     "00 10 00 05 00 03 02 68 ff"        // ALPN "h\xff"
                                     "44 69 00 06 00 04 00 02 68 32"     // old ALPS: "", "h2"
                                     "44 cd 00 05 00 03 02 68 33"        // new ALPS: "h3"
                                     "fe 0d 00 01 00"));                 // ECH
  EXPECT_EQ(fp.padding, std::optional<uint64_t>(40));
  EXPECT_EQ(fp.record_size_limit, std::optional<uint16_t>(16385));
  EXPECT_EQ(fp.compress_certificate,
            (std::vector<CertCompressionAlgorithm>{CertCompressionAlgorithm::Brotli, CertCompressionAlgorithm::Zstd}));
  // The 0xff byte is not valid UTF-8 and comes back as the replacement character U+FFFD, encoded
  // EF BF BD.
  EXPECT_EQ(fp.alpn, (std::vector<std::string>{"h\xEF\xBF\xBD"}));
  // The first ALPS list holds an empty name and h2. Names from both code points collect in one
  // list, in order.
  EXPECT_EQ(fp.alps, (std::vector<std::string>{"", "h2", "h3"}));
  EXPECT_TRUE(fp.alps_use_new_codepoint) << "the last ALPS code point seen";
  // The one-byte ECH body yields Grease mode.
  EXPECT_EQ(fp.ech.kind, EchMode::Kind::Grease);
  // Types are recorded in arrival order, with the old and new ALPS code points 0x4469 = 17513 and
  // 0x44cd = 17613, and 0xfe0d = 65037.
  EXPECT_EQ(fp.extensions_order, (std::vector<uint16_t>{21, 28, 27, 16, 17513, 17613, 65037}));
}

TEST(ParseClientHello, AlpsCodePointIsRecorded) {
  // The code point that carried ALPS decides alps_use_new_codepoint. The names parse the same
  // either way.
  auto old_only = parse_ok(hello_with_extensions("44 69 00 05 00 03 02 68 32"));  // 17513: "h2"
  EXPECT_EQ(old_only.alps, (std::vector<std::string>{"h2"}));
  EXPECT_FALSE(old_only.alps_use_new_codepoint);
  auto new_only = parse_ok(hello_with_extensions("44 cd 00 05 00 03 02 68 32"));  // 17613: "h2"
  EXPECT_EQ(new_only.alps, (std::vector<std::string>{"h2"}));
  EXPECT_TRUE(new_only.alps_use_new_codepoint);
}

TEST(ParseClientHello, RepeatedExtensionsAccumulateListsAndOverwriteValues) {
  auto fp =
      parse_ok(hello_with_extensions("00 0a 00 04 00 02 00 1d  00 0a 00 04 00 02 00 17"
                                     "00 1c 00 02 00 10  00 1c 00 02 00 20"));
  // List extensions append on repeat (29, then 23), while record_size_limit keeps only its last
  // value: 0x0020 = 32 replaces 0x0010.
  EXPECT_EQ(fp.supported_groups, (std::vector<uint16_t>{29, 23}));
  EXPECT_EQ(fp.record_size_limit, std::optional<uint16_t>(32));
}

}  // namespace
}  // namespace velk
