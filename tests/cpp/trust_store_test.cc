/*
 * Tests Context trust-store loading (files, DER, the SSL_CERT_FILE default) and credential loading
 * (chains, mismatched and encrypted keys, missing certificates), mostly by checking error kinds
 * and the prefix of error details. One test runs a full handshake over a test link to check the
 * chain the client receives.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "engine_util.h"

namespace velk {
namespace {

// Views the bytes as characters without copying; the view is valid only while the vector lives.
std::string_view view(const std::vector<uint8_t>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// Moves the context out of the Result; creation is assumed to succeed.
std::unique_ptr<Context> make(bool server) { return std::move(Context::create(server)).value(); }

TEST(TrustStore, LoadVerifyLocationsArgumentChecks) {
  auto ctx = make(false);
  auto none = ctx->load_verify_locations(std::nullopt, std::nullopt);
  EXPECT_EQ(none.error().display(), "usage error: load_verify_locations() needs at least one of cafile / capath");
  // The explicit length 3 keeps the embedded NUL; with both paths bad the cafile error is
  // reported, and the next call checks capath alone.
  auto nul = ctx->load_verify_locations(std::string("a\0b", 3), std::string("c\0d", 3));
  EXPECT_EQ(nul.error().detail(), "cafile path contains a NUL byte");
  auto nul_dir = ctx->load_verify_locations(std::nullopt, std::string("c\0d", 3));
  EXPECT_EQ(nul_dir.error().detail(), "capath path contains a NUL byte");
  auto missing = ctx->load_verify_locations("/nonexistent/ca.pem", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Protocol);
  // rfind(prefix, 0) == 0 checks that the detail starts with the prefix.
  EXPECT_EQ(missing.error().detail().rfind("SSL_CTX_load_verify_locations: ", 0), 0u);
}

TEST(TrustStore, LoadVerifyLocationsFromAFile) {
  const std::string path = testing::TempDir() + "/velk-ca.pem";
  std::ofstream(path) << test::pki().ca_pem();
  auto ctx = make(false);
  ASSERT_TRUE(ctx->load_verify_locations(path, std::nullopt).ok());
  // The single CA in the file gives a first count of 1.
  EXPECT_EQ(ctx->cert_store_counts(), std::make_pair(uint64_t{1}, uint64_t{0}));
  std::remove(path.c_str());
}

TEST(TrustStore, AddTrustedCertDer) {
  auto ctx = make(false);
  const auto ca = test::pki().ca_der();
  ASSERT_TRUE(ctx->add_trusted_cert_der(view(ca)).ok());
  EXPECT_EQ(ctx->cert_store_counts(), std::make_pair(uint64_t{1}, uint64_t{0}));
  EXPECT_EQ(ctx->ca_certs_der(), std::vector<std::vector<uint8_t>>{ca});
  // Empty DER input fails in d2i_X509.
  auto empty = ctx->add_trusted_cert_der("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().detail().rfind("d2i_X509 (cadata): ", 0), 0u);
}

TEST(TrustStore, DefaultCertsFollowSslCertFile) {
  const std::string path = testing::TempDir() + "/velk-default-ca.pem";
  std::ofstream(path) << test::pki().ca_pem();
  // SSL_CERT_FILE is set only around load_default_certs so other tests see no change; the count
  // checked afterwards shows the certificates were already loaded.
  setenv("SSL_CERT_FILE", path.c_str(), 1);
  auto ctx = make(false);
  EXPECT_TRUE(ctx->load_default_certs().ok());
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(ctx->cert_store_counts().first, 1u);
  std::remove(path.c_str());
}

TEST(Credentials, CombinedPemSendsTheIntermediate) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto link = test::make_link(*client, *server);
  ASSERT_TRUE(test::handshake(link).ok());
  auto chain = link.client.conn->peer_chain_der();
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain.value().size(), 2u);
  // The client sees the leaf, then the intermediate; the root is not sent.
  EXPECT_EQ(chain.value()[0], test::der(test::pki().leaf.get()));
  EXPECT_EQ(chain.value()[1], test::der(test::pki().intermediate.get()));
  // Without client authentication the server sees no chain.
  EXPECT_TRUE(link.server.conn->peer_chain_der().value().empty());
}

TEST(Credentials, MismatchedKeyIsRefused) {
  auto ctx = make(true);
  const auto& p = test::pki();
  auto s = ctx->load_cert_chain(test::pem(p.leaf.get()), p.other_chain_pem(), std::nullopt);
  ASSERT_FALSE(s.ok());
  // BoringSSL already refuses the key when it is installed.
  EXPECT_EQ(s.error().detail().rfind("SSL_CTX_use_PrivateKey: ", 0), 0u) << s.error().detail();
  EXPECT_NE(s.error().detail().find("KEY_VALUES_MISMATCH"), std::string::npos);
}

TEST(Credentials, EncryptedKey) {
  const auto& p = test::pki();
  const std::string cert = test::pem(p.leaf.get());
  const std::string key = p.encrypted_leaf_key_pem("s3cret");
  auto ctx = make(true);
  EXPECT_TRUE(ctx->load_cert_chain(cert, key, std::string("s3cret")).ok());
  // Each failing attempt uses a fresh context, so an earlier success cannot affect it.
  auto no_password = make(true)->load_cert_chain(cert, key, std::nullopt);
  ASSERT_FALSE(no_password.ok());
  EXPECT_EQ(no_password.error().detail().rfind("PEM_read_bio_PrivateKey: ", 0), 0u);
  auto wrong = make(true)->load_cert_chain(cert, key, std::string("nope"));
  EXPECT_FALSE(wrong.ok());
}

TEST(Credentials, NoCertificate) {
  // "not pem" holds no certificate block, so the leaf read fails.
  auto s = make(true)->load_cert_chain("not pem", std::nullopt, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().detail().rfind("PEM_read_bio_X509 (leaf): ", 0), 0u);
}

}  // namespace
}  // namespace velk
