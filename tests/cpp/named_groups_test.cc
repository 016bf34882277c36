// The named-group set of our BoringSSL build: the default list, names and
// aliases, key-share prediction and the two hybrid Kyber groups.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "fingerprint/capture.h"
#include "lib.h"
#include "tls_test_util.h"

namespace velk {
namespace {

constexpr uint16_t kX25519MLKEM768 = 0x11EC;
constexpr uint16_t kP256Kyber768 = 0xFE32;
constexpr uint16_t kX25519Kyber768 = 0x6399;
constexpr uint16_t kX25519 = 0x001D;
constexpr uint16_t kP256 = 0x0017;
constexpr uint16_t kP384 = 0x0018;

// SetUp clears the error queue, so ERR checks see only the test's own errors. It also turns GREASE
// off so group and share lists come out fixed.
class NamedGroups : public testing::Test {
 protected:
  void SetUp() override {
    library_init();
    ERR_clear_error();
    client_ = test::make_client_ctx();
    ASSERT_TRUE(client_);
    SSL_CTX_set_grease_enabled(client_.get(), 0);
  }

  // Captures the ClientHello bytes into raw_, which find_extension and raw_key_shares read later.
  // On a parse failure it records a test failure and returns an empty Fingerprint.
  Fingerprint hello(const std::function<void(SSL*)>& configure = {}) {
    raw_ = test::client_hello_bytes(client_.get(), configure);
    auto r = parse_client_hello(raw_.data(), raw_.size());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : Fingerprint{};
  }

  // (group, key length) of each key share in the last ClientHello, GREASE
  // included.
  std::vector<std::pair<uint16_t, size_t>> raw_key_shares() {
    std::vector<std::pair<uint16_t, size_t>> out;
    auto body = test::find_extension(raw_, 51);
    if (!body) return out;
    // Starts at 2 to skip the list's length prefix. Each entry is a 2-byte group, a 2-byte key
    // length and the key. The loop stops when fewer than 4 bytes remain. For example, {0,36,
    // 0x00,0x1D, 0x00,0x20, 32 bytes} yields one (0x001D, 32) entry, and i ends at 38.
    for (size_t i = 2; i + 4 <= body->size();) {
      const uint16_t group = (*body)[i] << 8 | (*body)[i + 1];
      const size_t len = (*body)[i + 2] << 8 | (*body)[i + 3];
      out.emplace_back(group, len);
      i += 4 + len;
    }
    return out;
  }

  bssl::UniquePtr<SSL_CTX> client_;
  std::vector<uint8_t> raw_;
};

TEST_F(NamedGroups, DefaultListAndKeyShares) {
  SSL_CTX_set_grease_enabled(client_.get(), 0);
  Fingerprint fp = hello();
  EXPECT_EQ(fp.supported_groups, (std::vector<uint16_t>{kX25519MLKEM768, kP256Kyber768, kX25519, kP256, kP384}));
  // With the default list the client sends two shares: the first hybrid group and the first
  // classical group.
  EXPECT_EQ(fp.key_shares, (std::vector<uint16_t>{kX25519MLKEM768, kX25519}));
  EXPECT_FALSE(fp.grease);
}

TEST_F(NamedGroups, DefaultListWithGreaseStartsWithAGreaseGroupAndShare) {
  SSL_CTX_set_grease_enabled(client_.get(), 1);
  Fingerprint fp = hello();
  EXPECT_EQ(fp.supported_groups, (std::vector<uint16_t>{kX25519MLKEM768, kP256Kyber768, kX25519, kP256, kP384}));
  EXPECT_TRUE(fp.grease);
  auto groups = test::find_extension(raw_, 10);
  // 2 + 2 * 6 is the list length prefix plus six 2-byte groups: a GREASE group ahead of the five
  // defaults.
  ASSERT_TRUE(groups && groups->size() == 2 + 2 * 6);
  const uint16_t first = (*groups)[2] << 8 | (*groups)[3];
  EXPECT_TRUE(is_grease(first));
  auto shares = raw_key_shares();
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_TRUE(is_grease(shares[0].first));
  // The GREASE share carries a 1-byte key. The real shares are 1216 and 32 bytes.
  EXPECT_EQ(shares[0].second, 1u);
  EXPECT_EQ(shares[1], std::make_pair(kX25519MLKEM768, size_t{1216}));
  EXPECT_EQ(shares[2], std::make_pair(kX25519, size_t{32}));
}

TEST_F(NamedGroups, NamesAndAliases) {
  Fingerprint fp = hello([](SSL* ssl) { ASSERT_EQ(SSL_set1_groups_list(ssl, "P256Kyber768D00:X25519"), 1); });
  EXPECT_EQ(fp.supported_groups, (std::vector<uint16_t>{kP256Kyber768, kX25519}));
  fp = hello([](SSL* ssl) {
    ASSERT_EQ(SSL_set1_groups_list(ssl, "Xyber768D00:P256Kyber768Draft00:X25519Kyber768Draft00:prime256v1"), 0)
        << "a repeated group must be refused";
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), SSL_R_DUPLICATE_GROUP);
    ASSERT_EQ(SSL_set1_groups_list(ssl, "Xyber768D00:P256Kyber768Draft00:prime256v1"), 1);
  });
  EXPECT_EQ(fp.supported_groups, (std::vector<uint16_t>{kX25519Kyber768, kP256Kyber768, kP256}));
  // Both hybrids count as post-quantum: the second share is the first
  // classical group.
  EXPECT_EQ(fp.key_shares, (std::vector<uint16_t>{kX25519Kyber768, kP256}));
  EXPECT_EQ(std::string(SSL_get_group_name(kP256Kyber768)), "P256Kyber768Draft00");
}

TEST_F(NamedGroups, UnknownNamesAreRefused) {
  // Matching is case-sensitive ("p256kyber768d00" fails), and one unknown name refuses the whole
  // list. The SSL_CTX curves call follows the same rule.
  for (const char* list : {"X448", "X25519:X448", "p256kyber768d00", "ffdhe2048"}) {
    bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
    EXPECT_EQ(SSL_set1_groups_list(ssl.get(), list), 0) << list;
    EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), SSL_R_UNSUPPORTED_ELLIPTIC_CURVE) << list;
    ERR_clear_error();
  }
  EXPECT_EQ(SSL_CTX_set1_curves_list(client_.get(), "X448"), 0);
}

TEST_F(NamedGroups, ExplicitKeySharesMustBeAnOrderedSubsequence) {
  Fingerprint fp = hello([](SSL* ssl) {
    ASSERT_EQ(SSL_set1_groups_list(ssl, "X25519MLKEM768:X25519"), 1);
    const uint16_t shares[] = {kX25519};
    ASSERT_EQ(SSL_set1_client_key_shares(ssl, shares, 1), 1);
  });
  EXPECT_EQ(fp.key_shares, (std::vector<uint16_t>{kX25519}));
  EXPECT_EQ(raw_key_shares().size(), 1u);

  bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
  ASSERT_EQ(SSL_set1_groups_list(ssl.get(), "X25519MLKEM768:X25519"), 1);
  // The queue is cleared here so the peek at 588 sees only what the two refusals queued.
  ERR_clear_error();
  const uint16_t out_of_order[] = {kX25519, kX25519MLKEM768};
  EXPECT_EQ(SSL_set1_client_key_shares(ssl.get(), out_of_order, 2), 0);
  const uint16_t not_offered[] = {kP256};
  EXPECT_EQ(SSL_set1_client_key_shares(ssl.get(), not_offered, 1), 0);
  EXPECT_EQ(ERR_peek_error(), 0u) << "refusing a non-subsequence queues nothing";
  const uint16_t repeated[] = {kX25519, kX25519};
  // A repeated share is refused too, but unlike order and membership failures it queues
  // DUPLICATE_GROUP.
  EXPECT_EQ(SSL_set1_client_key_shares(ssl.get(), repeated, 2), 0);
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), SSL_R_DUPLICATE_GROUP);
}

TEST_F(NamedGroups, AtMostEightExplicitKeyShares) {
  bssl::UniquePtr<SSL> ssl(SSL_new(client_.get()));
  ASSERT_EQ(SSL_set1_groups_list(ssl.get(),
                                 "P-256:P-384:P-521:X25519:X25519Kyber768Draft00:X25519MLKEM768:MLKEM1024:"
                                 "P256Kyber768Draft00"),
            1);
  const uint16_t all[] = {kP256, kP384, 0x19, kX25519, kX25519Kyber768, kX25519MLKEM768, 0x0202, kP256Kyber768};
  // All eight in list order are accepted, and a ninth entry is refused.
  EXPECT_EQ(SSL_set1_client_key_shares(ssl.get(), all, 8), 1);
  const uint16_t nine[] = {kP256, kP384, 0x19, kX25519, kX25519Kyber768, kX25519MLKEM768, 0x0202, kP256Kyber768, kP256};
  EXPECT_EQ(SSL_set1_client_key_shares(ssl.get(), nine, 9), 0);
}

// P-256 and X25519 are both classical, so no later group adds a second share.
TEST_F(NamedGroups, SingleShareWhenNoLaterGroupDiffersInPostQuantumFlag) {
  Fingerprint fp = hello([](SSL* ssl) { ASSERT_EQ(SSL_set1_groups_list(ssl, "P-256:X25519"), 1); });
  EXPECT_EQ(fp.key_shares, (std::vector<uint16_t>{kP256}));
}

TEST_F(NamedGroups, P256Kyber768ShareLayout) {
  hello([](SSL* ssl) { ASSERT_EQ(SSL_set1_groups_list(ssl, "P256Kyber768Draft00"), 1); });
  auto shares = raw_key_shares();
  // A P256Kyber768 share is 1249 bytes, and its key starts at body offset 6.
  ASSERT_EQ(shares.back(), std::make_pair(kP256Kyber768, size_t{1249}));
  auto body = test::find_extension(raw_, 51);
  // List length, group and key length, then the point.
  EXPECT_EQ((*body)[2 + 4], 0x04);
}

// The second registration of the same id returns 0 without queuing an error, and the ClientHello
// still lists a single algorithm.
TEST_F(NamedGroups, CertCompressionIdRegisteredTwiceKeepsOneEntry) {
  auto noop = [](SSL*, CRYPTO_BUFFER**, size_t, const uint8_t*, size_t) -> int { return 0; };
  ASSERT_EQ(SSL_CTX_add_cert_compression_alg(client_.get(), 2, nullptr, noop), 1);
  EXPECT_EQ(SSL_CTX_add_cert_compression_alg(client_.get(), 2, nullptr, noop), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
  Fingerprint fp = hello();
  EXPECT_EQ(fp.compress_certificate, (std::vector<CertCompressionAlgorithm>{CertCompressionAlgorithm::Brotli}));
}

// Each parameter pairs a curves list, set on both sides, with the group id both must negotiate.
// The third case shows the first listed group wins.
class HybridHandshake : public testing::TestWithParam<std::pair<const char*, uint16_t>> {};

TEST_P(HybridHandshake, BothSidesAgreeOnTheGroup) {
  library_init();
  auto server = test::make_server_ctx();
  auto client = test::make_client_ctx();
  ASSERT_TRUE(server && client);
  ASSERT_EQ(SSL_CTX_set1_curves_list(client.get(), GetParam().first), 1);
  ASSERT_EQ(SSL_CTX_set1_curves_list(server.get(), GetParam().first), 1);
  auto pair = test::make_memory_pair(client.get(), server.get());
  ASSERT_TRUE(test::run_handshake(pair));
  EXPECT_EQ(SSL_get_group_id(pair.client.get()), GetParam().second);
  EXPECT_EQ(SSL_get_group_id(pair.server.get()), GetParam().second);
  EXPECT_EQ(SSL_version(pair.client.get()), TLS1_3_VERSION);

  // Application data flows, so both sides derived the same secrets.
  ASSERT_EQ(SSL_write(pair.client.get(), "ping", 4), 4);
  // The pair uses memory BIOs, so the client's output has to be moved into the server's input by
  // hand.
  test::feed(pair.server_in, test::drain(pair.client_out));
  char buf[8];
  ASSERT_EQ(SSL_read(pair.server.get(), buf, sizeof(buf)), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
}

// Instances are named by index because the group strings contain ':'.
INSTANTIATE_TEST_SUITE_P(Groups, HybridHandshake,
                         testing::Values(std::make_pair("P256Kyber768Draft00", kP256Kyber768),
                                         std::make_pair("X25519Kyber768Draft00", kX25519Kyber768),
                                         std::make_pair("P256Kyber768D00:X25519", kP256Kyber768)),
                         [](const auto& info) { return std::to_string(info.index); });

// Shortens the key_share of the ServerHello at the start of |flight| by one
// byte, fixing every enclosing length.
void shorten_server_key_share(std::vector<uint8_t>& flight) {
  // u16 reads a big-endian 16-bit length. dec16 writes it back minus one.
  auto u16 = [&](size_t i) { return static_cast<size_t>(flight[i] << 8 | flight[i + 1]); };
  auto dec16 = [&](size_t i) {
    const size_t v = u16(i) - 1;
    flight[i] = static_cast<uint8_t>(v >> 8);
    flight[i + 1] = static_cast<uint8_t>(v);
  };
  ASSERT_EQ(flight[0], 0x16);
  ASSERT_EQ(flight[5], 0x02);
  // The ServerHello body starts at 9, after the 5-byte record header and 4-byte handshake header.
  // Adding 2 for the version and 32 for the random gives 43, where the session id length byte
  // sits.
  size_t pos = 5 + 4 + 2 + 32;
  pos += 1 + flight[pos];  // session id
  pos += 2 + 1;            // cipher suite, compression
  const size_t ext_len_at = pos;
  pos += 2;
  const size_t end = pos + u16(ext_len_at);
  while (pos < end) {
    const size_t type = u16(pos), len = u16(pos + 2);
    if (type == 51) {
      // Within the entry come type and length (4 bytes), then group (2), so the key length sits at
      // pos + 6. The key's last byte is erased, then each enclosing length from the innermost
      // outward loses one.
      const size_t key_len_at = pos + 6;
      const size_t key_end = key_len_at + 2 + u16(key_len_at);
      flight.erase(flight.begin() + static_cast<long>(key_end) - 1);
      dec16(key_len_at);
      dec16(pos + 2);
      dec16(ext_len_at);
      flight[8] -= 1;  // handshake length (low byte; ServerHello < 64K)
      // If the handshake length's low byte wrapped from 0x00 to 0xFF, one is borrowed from the
      // middle byte.
      if (flight[8] == 0xFF) flight[7] -= 1;
      // Offset 3 is the record length.
      dec16(3);
      return;
    }
    pos += 4 + len;
  }
  FAIL() << "no key_share in ServerHello";
}

TEST(HybridKeyShare, ServerShareOfWrongLengthIsIllegalParameter) {
  library_init();
  for (const char* group : {"P256Kyber768Draft00", "X25519Kyber768Draft00"}) {
    auto server = test::make_server_ctx();
    auto client = test::make_client_ctx();
    ASSERT_EQ(SSL_CTX_set1_curves_list(client.get(), group), 1);
    ASSERT_EQ(SSL_CTX_set1_curves_list(server.get(), group), 1);
    auto pair = test::make_memory_pair(client.get(), server.get());
    std::vector<uint8_t> alert;
    bool tampered = false;
    // Only the first server-to-client flight is shortened. The client then rejects the share with
    // BAD_ECPOINT.
    EXPECT_FALSE(test::run_handshake(pair, [&](std::vector<uint8_t>& bytes, bool to_client) {
      if (to_client && !tampered) {
        shorten_server_key_share(bytes);
        tampered = true;
      }
    })) << group;
    ASSERT_TRUE(tampered);
    const uint32_t err = ERR_get_error();
    EXPECT_EQ(ERR_GET_REASON(err), SSL_R_BAD_ECPOINT) << group << ": " << ERR_reason_error_string(err);
    ERR_clear_error();
    // The client's last words: a fatal illegal_parameter alert.
    EXPECT_EQ(test::last_fatal_alert(test::drain(pair.client_out)), SSL_AD_ILLEGAL_PARAMETER) << group;
  }
}

// GREASE is off so the key_share holds a single entry, which fixes the point's offset.
TEST(HybridKeyShare, ClientShareWithBadPointIsIllegalParameter) {
  library_init();
  auto server = test::make_server_ctx();
  auto client = test::make_client_ctx();
  SSL_CTX_set_grease_enabled(client.get(), 0);
  ASSERT_EQ(SSL_CTX_set1_curves_list(client.get(), "P256Kyber768Draft00"), 1);
  ASSERT_EQ(SSL_CTX_set1_curves_list(server.get(), "P256Kyber768Draft00"), 1);
  auto pair = test::make_memory_pair(client.get(), server.get());
  bool tampered = false;
  EXPECT_FALSE(test::run_handshake(pair, [&](std::vector<uint8_t>& bytes, bool to_client) {
    if (!to_client && !tampered) {
      auto share = test::find_extension(bytes, 51);
      ASSERT_TRUE(share);
      // Find the point's 0x04 just after the single entry's group and length.
      auto it = std::search(bytes.begin(), bytes.end(), share->begin(), share->end());
      ASSERT_NE(it, bytes.end());
      ASSERT_EQ(*(it + 6), 0x04);
      *(it + 6) = 0x05;
      tampered = true;
    }
  }));
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), SSL_R_BAD_ECPOINT);
  ERR_clear_error();
  // The server rejects the altered share and sends the illegal_parameter alert.
  EXPECT_EQ(test::last_fatal_alert(test::drain(pair.server_out)), SSL_AD_ILLEGAL_PARAMETER);
}

}  // namespace
}  // namespace velk
