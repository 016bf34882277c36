/*
 * Unit tests for Context. They check client and server defaults, and that each setter validates
 * its input before changing anything. They also check whether a setting lands on the shared
 * SSL_CTX or on each wrapped connection. Finally, they show how set_ech_configs derives a context
 * that shares the SSL_CTX but keeps its own verification fields. The helpers make, wrap and
 * usage_text turn Result failures into test failures.
 */
#include "context.h"

#include <gtest/gtest.h>

#include "engine_util.h"

namespace velk {
namespace {

// Creates a client (false) or server (true) context; a failed create is reported through
// EXPECT_TRUE.
std::unique_ptr<Context> make(bool server) {
  auto r = Context::create(server);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// A client connection of |ctx| over fresh pipes (kept alive with it).
struct Wrapped {
  // Default member initializers create both pipes, so each Wrapped owns the BIOs its connection
  // reads and writes.
  std::unique_ptr<MemoryBio> in = std::move(MemoryBio::create()).value();
  std::unique_ptr<MemoryBio> out = std::move(MemoryBio::create()).value();
  std::unique_ptr<Connection> conn;
};

// Wraps a connection for host "localhost" with no session; on failure conn stays null. Calls like
// wrap(*ctx).conn->handle() rely on the temporary Wrapped living to the end of the full
// expression.
Wrapped wrap(const Context& ctx) {
  Wrapped w;
  auto conn = ctx.wrap_bio(*w.in, *w.out, std::string("localhost"), nullptr);
  EXPECT_TRUE(conn.ok());
  if (conn.ok()) w.conn = std::move(conn).value();
  return w;
}

// Returns the detail of a Usage error so tests can compare exact wording; an ok status or another
// kind fails the test, and ok yields an empty string.
std::string usage_text(const Status& s) {
  EXPECT_FALSE(s.ok());
  if (s.ok()) return "";
  EXPECT_EQ(s.error().kind(), ErrorKind::Usage);
  return s.error().detail();
}

TEST(Context, Defaults) {
  auto client = make(false);
  EXPECT_FALSE(client->is_server());
  // Mode 2 is the client default and, as the SSL_CTX check below shows, means SSL_VERIFY_PEER plus
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT.
  EXPECT_EQ(client->verify_mode(), 2);
  EXPECT_TRUE(client->check_hostname());
  EXPECT_EQ(client->verify_flags(), 0u);
  EXPECT_FALSE(client->fingerprint().has_value());
  EXPECT_EQ(client->minimum_version(), TlsVersion::Tls1_2);
  EXPECT_EQ(client->maximum_version(), TlsVersion::Tls1_3);
  EXPECT_EQ(SSL_CTX_get_verify_mode(client->ssl_ctx()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  auto server = make(true);
  EXPECT_TRUE(server->is_server());
  EXPECT_EQ(server->verify_mode(), 0);
  EXPECT_FALSE(server->check_hostname());
  EXPECT_EQ(server->cert_store_counts(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(Context, CheckHostnameNeedsVerification) {
  auto ctx = make(false);
  ctx->set_verify_mode(0);
  // A connection wrapped after the change takes its mode from the context at wrap time, so it
  // carries SSL_VERIFY_NONE.
  EXPECT_EQ(SSL_get_verify_mode(wrap(*ctx).conn->handle()), SSL_VERIFY_NONE);
  // Lowering the mode while check_hostname is on is accepted...
  EXPECT_TRUE(ctx->check_hostname());
  // ...but turning it on again is not.
  EXPECT_TRUE(ctx->set_check_hostname(false).ok());
  // Enabling check_hostname is refused while verify_mode is 0, and the failed call leaves the flag
  // off.
  EXPECT_EQ(usage_text(ctx->set_check_hostname(true)), "Cannot enable check_hostname while verify_mode is CERT_NONE");
  EXPECT_FALSE(ctx->check_hostname());
  ctx->set_verify_mode(1);
  // Mode 1 maps to SSL_VERIFY_PEER alone, without the fail-if-no-peer-cert bit.
  EXPECT_EQ(SSL_get_verify_mode(wrap(*ctx).conn->handle()), SSL_VERIFY_PEER);
  EXPECT_TRUE(ctx->set_check_hostname(true).ok());
}

TEST(Context, VersionBounds) {
  auto ctx = make(false);
  // Bounds are checked as a pair: minimum Tls1_3 above maximum Tls1_2 is rejected and the old
  // minimum stays.
  EXPECT_EQ(usage_text(ctx->set_version_bounds(TlsVersion::Tls1_3, TlsVersion::Tls1_2)),
            "minimum_version (Tls1_3) cannot exceed maximum_version (Tls1_2)");
  EXPECT_EQ(ctx->minimum_version(), TlsVersion::Tls1_2);
  // MinimumSupported and MaximumSupported resolve to TLS 1.2 and TLS 1.3 on the SSL_CTX.
  ASSERT_TRUE(ctx->set_version_bounds(TlsVersion::MinimumSupported, TlsVersion::MaximumSupported).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->ssl_ctx()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->ssl_ctx()), TLS1_3_VERSION);
  ASSERT_TRUE(ctx->set_version_bounds(TlsVersion::Tls1_3, TlsVersion::Tls1_3).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->ssl_ctx()), TLS1_3_VERSION);
}

TEST(Context, AlpnProtocolsAreCheckedBeforeAnythingChanges) {
  auto ctx = make(false);
  ASSERT_TRUE(ctx->set_alpn_protocols({"h2"}).ok());
  // Each entry must be 1 to 255 bytes; one empty entry fails the whole list.
  EXPECT_EQ(usage_text(ctx->set_alpn_protocols({"http/1.1", ""})), "ALPN protocol \"\" must be 1..=255 bytes");
  EXPECT_EQ(usage_text(ctx->set_alpn_protocols({std::string(256, 'a')})),
            "ALPN protocol \"" + std::string(256, 'a') + "\" must be 1..=255 bytes");
  // The five-byte first entry with quote, backslash, tab and 0x01 is in range, so only the empty
  // entry is named.
  EXPECT_EQ(usage_text(ctx->set_alpn_protocols({std::string("a\"\\\t\x01", 5), ""})),
            "ALPN protocol \"\" must be 1..=255 bytes");
  // After three rejected calls the list is still the one set first, so validation runs before any
  // state changes.
  EXPECT_EQ(ctx->alpn_protocols(), std::vector<std::string>{"h2"});
}

TEST(Context, CipherAndCurveLists) {
  auto ctx = make(false);
  // Embedded NUL bytes are rejected as usage errors before the string reaches the C-string library
  // call.
  EXPECT_EQ(usage_text(ctx->set_ciphers(std::string("AES128\0x", 8))), "cipher list contains a NUL byte");
  EXPECT_EQ(usage_text(ctx->set_curves_list(std::string("X25519\0", 7))), "curves list contains a NUL byte");
  auto bad = ctx->set_ciphers("NOT-A-CIPHER");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Protocol);
  // Library rejections are Protocol errors whose detail starts with the failing call's name;
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(bad.error().detail().rfind("SSL_CTX_set_cipher_list: ", 0), 0u) << bad.error().detail();
  auto curves = ctx->set_curves_list("X448");
  ASSERT_FALSE(curves.ok());
  EXPECT_EQ(curves.error().detail().rfind("SSL_CTX_set1_curves_list: ", 0), 0u);
  EXPECT_TRUE(ctx->set_ciphers("ECDHE-RSA-AES128-GCM-SHA256").ok());
  EXPECT_TRUE(ctx->set_curves_list("P256Kyber768D00:X25519").ok());
}

TEST(Context, SessionIdContextAndTickets) {
  auto ctx = make(true);
  // At most 32 bytes: 33 fails, while 32 and the empty string succeed.
  EXPECT_EQ(usage_text(ctx->set_session_id_context(std::string(33, 'x'))),
            "session_id_context must be at most 32 bytes");
  EXPECT_TRUE(ctx->set_session_id_context(std::string(32, 'x')).ok());
  EXPECT_TRUE(ctx->set_session_id_context("").ok());
  ASSERT_TRUE(ctx->set_num_tickets(100).ok());
  // A request for 100 tickets is clamped to 16, while 0 is kept as given.
  EXPECT_EQ(ctx->num_tickets(), 16);
  ASSERT_TRUE(ctx->set_num_tickets(0).ok());
  EXPECT_EQ(ctx->num_tickets(), 0);
}

TEST(Context, VerifyFlagsReplaceEachOther) {
  auto ctx = make(false);
  ASSERT_TRUE(ctx->set_verify_flags(0x20).ok());
  ASSERT_TRUE(ctx->set_verify_flags(0x80000).ok());
  // Each call replaces the flags rather than OR-ing them in, so 0x20 is gone, also on a freshly
  // wrapped connection.
  EXPECT_EQ(ctx->verify_flags(), 0x80000u);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(SSL_get0_param(wrap(*ctx).conn->handle()));
  EXPECT_EQ(flags & 0x20, 0u);
  EXPECT_EQ(flags & 0x80000, 0x80000u);
}

// A context derived for ECH shares the SSL_CTX; what one context is set to
// check must not change what the other's connections check.
TEST(Context, DerivedContextKeepsItsOwnVerification) {
  auto server = test::server_context();
  auto source = test::client_context();
  auto derived = source->set_ech_configs(std::nullopt);
  ASSERT_TRUE(derived->set_check_hostname(false).ok());
  derived->set_verify_mode(0);
  ASSERT_TRUE(derived->set_verify_flags(0x80000).ok());
  EXPECT_EQ(source->verify_mode(), 2);

  Wrapped from_source = wrap(*source);
  // Despite the shared SSL_CTX, a connection of the source keeps the strict mode and lacks the
  // derived context's flag, so these settings are applied per connection.
  EXPECT_EQ(SSL_get_verify_mode(from_source.conn->handle()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(X509_VERIFY_PARAM_get_flags(SSL_get0_param(from_source.conn->handle())) & 0x80000, 0u);

  // An untrusted server: the source still refuses it, the derived one not.
  auto untrusting = Context::create(false);
  ASSERT_TRUE(untrusting.ok());
  auto strict = std::move(untrusting).value();
  auto lax = strict->set_ech_configs(std::nullopt);
  ASSERT_TRUE(lax->set_check_hostname(false).ok());
  lax->set_verify_mode(0);
  auto refused = test::make_link(*strict, *server);
  auto outcome = test::handshake(refused);
  ASSERT_TRUE(outcome.client_error.has_value());
  EXPECT_EQ(outcome.client_error->kind(), ErrorKind::Verification);
  auto accepted = test::make_link(*lax, *server);
  EXPECT_TRUE(test::handshake(accepted).ok());
  // A third handshake after the lax one shows the lax connection left the shared SSL_CTX as strict
  // as before.
  auto refused_again = test::make_link(*strict, *server);
  outcome = test::handshake(refused_again);
  ASSERT_TRUE(outcome.client_error.has_value());
  EXPECT_EQ(outcome.client_error->kind(), ErrorKind::Verification);
}

TEST(Context, FingerprintIsClientOnlyAndCopied) {
  auto server = make(true);
  // A server refuses a fingerprint with a usage error, but clearing it with nullopt is allowed.
  EXPECT_EQ(usage_text(server->set_fingerprint(Fingerprint{})),
            "set_fingerprint() is client-only (servers do not send a ClientHello)");
  EXPECT_TRUE(server->set_fingerprint(std::nullopt).ok());
  auto client = make(false);
  Fingerprint fp;
  fp.alpn = {"h2"};
  ASSERT_TRUE(client->set_fingerprint(fp).ok());
  // fingerprint() hands back a copy: appending to it leaves the stored ALPN list as {"h2"}.
  auto copy = client->fingerprint();
  ASSERT_TRUE(copy.has_value());
  copy->alpn.push_back("x");
  EXPECT_EQ(client->fingerprint()->alpn, std::vector<std::string>{"h2"});
}

TEST(Context, EchDerivationSharesTheSslCtxAndCopiesFields) {
  auto source = make(false);
  Fingerprint fp;
  fp.cipher_suites = {0xC02F};
  ASSERT_TRUE(source->set_fingerprint(fp).ok());
  ASSERT_TRUE(source->set_alpn_protocols({"h2"}).ok());
  ASSERT_TRUE(source->set_verify_flags(0x20).ok());
  ASSERT_TRUE(source->set_version_bounds(TlsVersion::Tls1_3, TlsVersion::Tls1_3).ok());
  const std::vector<uint8_t> list = {1, 2, 3};
  auto derived = source->set_ech_configs(list);
  EXPECT_FALSE(source->ech_config_list().has_value());
  EXPECT_EQ(derived->ech_config_list(), list);
  // Both contexts hold the same SSL_CTX, while fingerprint, ALPN, verify flags, version bounds and
  // check_hostname are copied.
  EXPECT_EQ(derived->ssl_ctx(), source->ssl_ctx());
  EXPECT_EQ(derived->fingerprint()->cipher_suites, fp.cipher_suites);
  EXPECT_EQ(derived->alpn_protocols(), std::vector<std::string>{"h2"});
  EXPECT_EQ(derived->verify_flags(), 0x20u);
  EXPECT_EQ(derived->minimum_version(), TlsVersion::Tls1_3);
  EXPECT_TRUE(derived->check_hostname());
  // Engine-side fields are per context...
  ASSERT_TRUE(derived->set_check_hostname(false).ok());
  EXPECT_TRUE(source->check_hostname());
  // ...the SSL_CTX is shared.
  ASSERT_TRUE(derived->set_ciphers("ECDHE-RSA-AES256-GCM-SHA384").ok());
  // A cipher list set through the derived context is read back as the first cipher of the source's
  // SSL_CTX.
  EXPECT_EQ(std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(SSL_CTX_get_ciphers(source->ssl_ctx()), 0))),
            "ECDHE-RSA-AES256-GCM-SHA384");
  auto cleared = derived->set_ech_configs(std::nullopt);
  EXPECT_FALSE(cleared->ech_config_list().has_value());
  // The derived context outlives its source.
  source.reset();
  // The derived context still answers after its source is destroyed, so it does not depend on the
  // source object.
  EXPECT_EQ(derived->fingerprint()->cipher_suites, fp.cipher_suites);
}

}  // namespace
}  // namespace velk
