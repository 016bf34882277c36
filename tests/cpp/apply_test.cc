// Fingerprint application observed from the other end: the server's capture
// of the ClientHello, parsed back into a record.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <set>

#include "engine_util.h"
#include "fingerprint/apply.h"
#include "fingerprint/capture.h"
#include "tls_test_util.h"

namespace velk {
namespace {

// The ClientHello a client context with |fp| sends, as the server saw it.
Fingerprint observed(Context& client, const Fingerprint& fp, std::vector<uint8_t>* raw = nullptr) {
  EXPECT_TRUE(client.set_fingerprint(fp).ok());
  auto server = test::server_context();
  auto link = test::make_link(client, *server);
  (void)link.client.conn->do_handshake();
  link.pump();
  (void)link.server.conn->do_handshake();
  auto captured = link.server.conn->captured_client_hello();
  EXPECT_TRUE(captured.has_value());
  if (!captured) return {};
  if (raw) *raw = *captured;
  auto parsed = parse_client_hello(captured->data(), captured->size());
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? parsed.value() : Fingerprint{};
}

Status apply_to_new_handle(const Fingerprint& fp, bssl::UniquePtr<SSL>* out = nullptr) {
  static auto ctx = test::client_context();
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx->ssl_ctx()));
  SSL_set_connect_state(ssl.get());
  ERR_clear_error();
  auto held = ctx->shared_state()->gate.use();
  Status s = apply_fingerprint(fp, ssl.get(), *ctx->shared_state(), held);
  if (out) *out = std::move(ssl);
  return s;
}

std::string error_of(const Status& s) { return s.ok() ? "" : s.error().detail(); }

TEST(Apply, ChromeLikeRecordIsWhatTheServerSees) {
  auto client = test::client_context();
  Fingerprint fp;
  fp.cipher_suites = {0x0A0A, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013};
  fp.extensions_order = {65534, 0, 23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17613, 65037, 65534};
  fp.supported_groups = {0x0A0A, 4588, 29, 23, 24};
  fp.key_shares = {4588, 29};
  fp.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  fp.alpn = {"h2", "http/1.1"};
  fp.alps = {"h2"};
  fp.compress_certificate = {CertCompressionAlgorithm::Brotli};
  fp.ech = EchMode::grease();
  std::vector<uint8_t> raw;
  Fingerprint seen = observed(*client, fp, &raw);
  // Cipher list: ours in order after BoringSSL's TLS 1.3 suites and GREASE.
  EXPECT_EQ(seen.cipher_suites,
            (std::vector<uint16_t>{0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC013}));
  EXPECT_EQ(seen.supported_groups, (std::vector<uint16_t>{4588, 29, 23, 24}));
  EXPECT_EQ(seen.key_shares, (std::vector<uint16_t>{4588, 29}));
  EXPECT_EQ(seen.signature_algorithms, fp.signature_algorithms);
  EXPECT_EQ(seen.alpn, fp.alpn);
  EXPECT_EQ(seen.compress_certificate, fp.compress_certificate);
  EXPECT_TRUE(seen.grease);
  EXPECT_EQ(seen.ech.kind, EchMode::Kind::Grease);
  auto has = [&](uint16_t t) {
    return std::find(seen.extensions_order.begin(), seen.extensions_order.end(), t) != seen.extensions_order.end();
  };
  EXPECT_TRUE(has(5)) << "status_request";
  EXPECT_TRUE(has(18)) << "signed_certificate_timestamp";
  EXPECT_TRUE(has(17613)) << "ALPS, new code point";
  EXPECT_FALSE(has(17513));
  EXPECT_TRUE(has(65037)) << "ECH GREASE";
  // GREASE extensions first and last (before padding).
  EXPECT_EQ(seen.extensions_order.front(), kGreaseExtensionMarker);
}

TEST(Apply, ExtensionsArePermutedPerConnection) {
  auto client = test::client_context();
  Fingerprint fp;
  fp.extensions_order = {0, 10, 11};
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; i++) orders.insert(observed(*client, fp).extensions_order);
  EXPECT_GT(orders.size(), 1u);
  Fingerprint fixed;
  std::set<std::vector<uint16_t>> fixed_orders;
  for (int i = 0; i < 4; i++) fixed_orders.insert(observed(*client, fixed).extensions_order);
  EXPECT_EQ(fixed_orders.size(), 1u);
}

TEST(Apply, OldAlpsCodePointAndNoGrease) {
  auto client = test::client_context();
  Fingerprint fp;
  fp.alpn = {"h2"};
  fp.alps = {"h2"};
  fp.alps_use_new_codepoint = false;
  fp.grease = false;
  Fingerprint seen = observed(*client, fp);
  EXPECT_EQ(seen.alps, std::vector<std::string>{"h2"});
  EXPECT_FALSE(seen.grease);
}

TEST(Apply, PostQuantumGroupsFallBackToClassical) {
  auto client = test::client_context();
  Fingerprint fp;
  fp.supported_groups = {4588, 4588, 29};  // the repeat is refused; the fallback keeps X25519
  EXPECT_EQ(observed(*client, fp).supported_groups, std::vector<uint16_t>{29});
}

TEST(Apply, CertificateCompressionAccumulatesOnTheContext) {
  auto client = test::client_context();
  Fingerprint brotli;
  brotli.compress_certificate = {CertCompressionAlgorithm::Brotli, CertCompressionAlgorithm::Brotli};
  EXPECT_EQ(observed(*client, brotli).compress_certificate,
            std::vector<CertCompressionAlgorithm>{CertCompressionAlgorithm::Brotli});
  Fingerprint zstd;
  zstd.compress_certificate = {CertCompressionAlgorithm::Zstd};
  EXPECT_EQ(observed(*client, zstd).compress_certificate,
            (std::vector<CertCompressionAlgorithm>{CertCompressionAlgorithm::Brotli, CertCompressionAlgorithm::Zstd}));
  // A later connection without a record still offers both.
  ASSERT_TRUE(client->set_fingerprint(std::nullopt).ok());
  auto server = test::server_context();
  auto link = test::make_link(*client, *server);
  (void)link.client.conn->do_handshake();
  link.pump();
  (void)link.server.conn->do_handshake();
  auto raw = link.server.conn->captured_client_hello();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(parse_client_hello(raw->data(), raw->size()).value().compress_certificate.size(), 2u);
}

TEST(Apply, FingerprintedClientCompletesAHandshake) {
  auto client = test::client_context();
  Fingerprint fp;
  fp.cipher_suites = {0xC02F};
  fp.supported_groups = {0x6399, 23};
  fp.key_shares = {0x6399};
  fp.alpn = {"h2"};
  ASSERT_TRUE(client->set_fingerprint(fp).ok());
  auto server = test::server_context();
  ASSERT_TRUE(server->set_alpn_protocols({"h2"}).ok());
  ASSERT_TRUE(server->set_curves_list("X25519Kyber768Draft00:P-256").ok());
  auto link = test::make_link(*client, *server);
  ASSERT_TRUE(test::handshake(link).ok());
  EXPECT_EQ(SSL_get_group_id(link.client.conn->handle()), 0x6399);
  EXPECT_EQ(link.client.conn->selected_alpn(), "h2");
}

struct FailureCase {
  const char* name;
  Fingerprint fp;
  const char* prefix;
};

Fingerprint with(void (*set)(Fingerprint&)) {
  Fingerprint fp;
  set(fp);
  return fp;
}

TEST(Apply, Failures) {
  const FailureCase cases[] = {
      {"x448", with([](Fingerprint& f) {
         f.supported_groups = {29, 30};
       }),
       "SSL_set1_groups_list: "},
      {"repeat", with([](Fingerprint& f) {
         f.supported_groups = {29, 29};
       }),
       "SSL_set1_groups_list: "},
      {"ed448", with([](Fingerprint& f) {
         f.signature_algorithms = {0x0403, 0x0808};
       }),
       "SSL_set1_sigalgs_list: "},
      {"shares_order", with([](Fingerprint& f) {
         f.supported_groups = {23, 29};
         f.key_shares = {29, 23};
       }),
       "SSL_set1_client_key_shares: no error info available from BoringSSL"},
      {"shares_unknown", with([](Fingerprint& f) { f.key_shares = {256}; }), "SSL_set1_client_key_shares: "},
      {"ech_empty", with([](Fingerprint& f) { f.ech = EchMode::with_config({}); }), "SSL_set1_ech_config_list: "},
  };
  for (const auto& c : cases) {
    Status s = apply_to_new_handle(c.fp);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().kind(), ErrorKind::Protocol) << c.name;
    EXPECT_EQ(s.error().detail().rfind(c.prefix, 0), 0u) << c.name << ": " << s.error().detail();
  }
  Fingerprint alpn;
  alpn.alpn = {"h2", ""};
  EXPECT_EQ(error_of(apply_to_new_handle(alpn)), "ALPN protocol \"\" length out of range");
}

TEST(Apply, Successes) {
  Fingerprint tls13_only;
  tls13_only.cipher_suites = {0x1301, 0x1302, 0x1303};
  EXPECT_TRUE(apply_to_new_handle(tls13_only).ok());
  Fingerprint shares;
  shares.supported_groups = {23, 29};
  shares.key_shares = {29};
  EXPECT_TRUE(apply_to_new_handle(shares).ok());
  Fingerprint grease_ech;
  grease_ech.ech = EchMode::grease();
  EXPECT_TRUE(apply_to_new_handle(grease_ech).ok());
  Fingerprint ciphers;
  ciphers.cipher_suites = {0x0A0A, 0xC02F, 0xC02B};
  bssl::UniquePtr<SSL> ssl;
  ASSERT_TRUE(apply_to_new_handle(ciphers, &ssl).ok());
  STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl.get());
  ASSERT_EQ(sk_SSL_CIPHER_num(list), 2u);
  EXPECT_EQ(std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, 0))), "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_EQ(std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, 1))), "ECDHE-ECDSA-AES128-GCM-SHA256");
}

TEST(Apply, InvalidEchListsFailWrapBio) {
  auto client = test::client_context();
  Fingerprint fp;
  fp.ech = EchMode::with_config({});  // would fail on its own
  ASSERT_TRUE(client->set_fingerprint(fp).ok());
  auto derived = client->set_ech_configs(std::vector<uint8_t>{1, 2, 3});
  auto in = std::move(MemoryBio::create()).value();
  auto out = std::move(MemoryBio::create()).value();
  auto conn = derived->wrap_bio(*in, *out, "localhost", nullptr);
  ASSERT_FALSE(conn.ok());
  // The record's empty list fails first: apply runs before the context list.
  EXPECT_EQ(conn.error().detail().rfind("SSL_set1_ech_config_list: ", 0), 0u);
  ASSERT_TRUE(derived->set_fingerprint(std::nullopt).ok());
  auto conn2 = derived->wrap_bio(*in, *out, "localhost", nullptr);
  ASSERT_FALSE(conn2.ok());
  EXPECT_EQ(conn2.error().detail().rfind("SSL_set1_ech_config_list: ", 0), 0u);
}

}  // namespace
}  // namespace velk
