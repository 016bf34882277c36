/*
 * Drives client and server Connections against each other through in-memory links built by
 * engine_util. The tests cover TLS 1.3 and 1.2 handshakes, data transfer, verification errors,
 * ALPN, session resumption, shutdown and ClientHello capture. Each test builds fresh contexts,
 * pairs them with make_link, and runs handshake, which reports client and server errors
 * separately. The second namespace block calls the capture hooks directly on a bare SSL to check
 * the size limit of the captured record.
 */
#include "connection.h"

#include <gtest/gtest.h>

#include "engine_util.h"
#include "fingerprint/capture.h"
#include "server_fp.h"
#include "session.h"
#include "sni.h"

namespace velk {
namespace {

using test::handshake;
using test::make_link;

TEST(Connection, Tls13HandshakeAndData) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto link = make_link(*client, *server);
  // version stays empty until the handshake completes.
  EXPECT_FALSE(link.client.conn->version().has_value());
  ASSERT_TRUE(handshake(link).ok());
  EXPECT_EQ(link.client.conn->version(), "TLSv1.3");
  EXPECT_EQ(link.server.conn->version(), "TLSv1.3");
  auto cc = link.client.conn->cipher();
  auto sc = link.server.conn->cipher();
  ASSERT_TRUE(cc && sc);
  EXPECT_EQ(cc->name, sc->name);
  EXPECT_EQ(cc->protocol, "TLSv1.3");
  EXPECT_GT(cc->secret_bits, 0);
  // A finished handshake answers a further do_handshake with true.
  EXPECT_TRUE(link.client.conn->do_handshake().value());
  EXPECT_EQ(test::transfer(link.client, link.server, link, "ping"), "ping");
  // 100000 bytes exceed the 16384-byte TLS record limit, so this transfer spans several records.
  EXPECT_EQ(test::transfer(link.server, link.client, link, std::string(100000, 'x')), std::string(100000, 'x'));
  EXPECT_EQ(link.server.conn->peer_sni(), "localhost");
  EXPECT_EQ(link.client.conn->peer_sni(), "localhost");
}

TEST(Connection, Tls12Only) {
  auto server = test::server_context();
  ASSERT_TRUE(server->set_version_bounds(TlsVersion::Tls1_2, TlsVersion::Tls1_2).ok());
  auto client = test::client_context();
  auto link = make_link(*client, *server);
  ASSERT_TRUE(handshake(link).ok());
  EXPECT_EQ(link.client.conn->version(), "TLSv1.2");
  EXPECT_EQ(link.client.conn->cipher()->protocol, "TLSv1.2");
}

TEST(Connection, FirstStepWritesTheClientHello) {
  auto client = test::client_context();
  auto in = std::move(MemoryBio::create()).value();
  auto out = std::move(MemoryBio::create()).value();
  // With no peer attached, the client's first step writes its ClientHello to out and then waits
  // for input.
  auto conn = std::move(client->wrap_bio(*in, *out, "example.test", nullptr)).value();
  auto r = conn->do_handshake();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::WantRead);
  EXPECT_GT(out->pending(), 0u);
  EXPECT_FALSE(conn->version().has_value());
  EXPECT_EQ(conn->state(), Connection::State::InProgress);
  // An ended incoming pipe still reports WantRead.
  in->write_eof();
  EXPECT_EQ(conn->do_handshake().error().kind(), ErrorKind::WantRead);
  // read(0) during an unfinished handshake gives an empty buffer, and a client connection holds no
  // captured ClientHello.
  EXPECT_TRUE(conn->read(0).value().empty());
  EXPECT_FALSE(conn->captured_client_hello().has_value());
}

TEST(Connection, WrapBioArgumentChecks) {
  auto client = test::client_context();
  auto in = std::move(MemoryBio::create()).value();
  auto out = std::move(MemoryBio::create()).value();
  // check_hostname is on here, so a missing server_hostname is refused. After turning it off, the
  // same call succeeds.
  auto missing = client->wrap_bio(*in, *out, std::nullopt, nullptr);
  EXPECT_EQ(missing.error().detail(), "server_hostname is required when check_hostname is True");
  // The explicit length 3 keeps the embedded NUL, so the check can see it.
  auto nul = client->wrap_bio(*in, *out, std::string("a\0b", 3), nullptr);
  EXPECT_EQ(nul.error().detail(), "server_hostname contains a NUL byte");
  ASSERT_TRUE(client->set_check_hostname(false).ok());
  EXPECT_TRUE(client->wrap_bio(*in, *out, std::nullopt, nullptr).ok());
}

struct VerifyCase {
  const char* name;
  X509* leaf;
  const char* host;
  int64_t code;
  const char* text;
};

TEST(Connection, VerificationFailuresCarryCodeAndText) {
  // Each case pairs a server leaf and a requested host with the verify code and text the client
  // error must carry. The server side must fail too.
  for (auto c : {VerifyCase{"expired", test::pki().expired_leaf.get(), "localhost", 10, "certificate has expired"},
                 VerifyCase{"wrong_name", test::pki().leaf.get(), "wrong.test", 62, "hostname mismatch"},
                 VerifyCase{"cn_only", test::pki().cn_only_leaf.get(), "localhost", 62, "hostname mismatch"},
                 // BoringSSL reports an IP mismatch as 64, which has no text of its own.
                 VerifyCase{"wrong_ip", test::pki().leaf.get(), "127.0.0.2", 64, "certificate verification failed"}}) {
    auto server = test::server_context(c.leaf);
    auto client = test::client_context();
    auto link = make_link(*client, *server, std::string(c.host));
    auto out = handshake(link);
    ASSERT_TRUE(out.client_error.has_value()) << c.name;
    EXPECT_EQ(out.client_error->kind(), ErrorKind::Verification) << c.name << ": " << out.client_error->display();
    EXPECT_EQ(out.client_error->verify_code(), c.code) << c.name;
    EXPECT_EQ(out.client_error->detail(), c.text) << c.name;
    EXPECT_TRUE(out.server_error.has_value()) << c.name;
  }
}

TEST(Connection, IpLiteralsAreCheckedAgainstIpEntriesAndSendNoSni) {
  // Both an IPv4 and an IPv6 literal must verify and leave the server with no SNI name.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    auto server = test::server_context();
    auto client = test::client_context();
    auto link = make_link(*client, *server, std::string(ip));
    ASSERT_TRUE(handshake(link).ok()) << ip;
    EXPECT_FALSE(link.server.conn->peer_sni().has_value()) << ip;
  }
}

TEST(Connection, CertNoneAcceptsAnything) {
  auto server = test::server_context(test::pki().expired_leaf.get());
  auto client = std::move(Context::create(false)).value();
  ASSERT_TRUE(client->set_check_hostname(false).ok());
  // With hostname checks off and verify mode 0, an expired leaf and a mismatched name both get
  // through.
  client->set_verify_mode(0);
  auto link = make_link(*client, *server, std::string("whatever.test"));
  EXPECT_TRUE(handshake(link).ok());
}

TEST(Connection, NoHostnameCheckStillVerifiesTheChain) {
  auto server = test::server_context();
  auto client = test::client_context();
  ASSERT_TRUE(client->set_check_hostname(false).ok());
  auto link = make_link(*client, *server, std::string("wrong.test"));
  EXPECT_TRUE(handshake(link).ok());
  // A context made without the test client setup still fails the chain with verify code 20, even
  // with hostname checking off and no hostname given.
  auto untrusted = std::move(Context::create(false)).value();
  ASSERT_TRUE(untrusted->set_check_hostname(false).ok());
  auto link2 = make_link(*untrusted, *server, std::nullopt);
  auto out = handshake(link2);
  ASSERT_TRUE(out.client_error.has_value());
  EXPECT_EQ(out.client_error->verify_code(), 20);
}

TEST(Connection, AlpnServerPreference) {
  auto server = test::server_context();
  // The client prefers imap and the server prefers h2. h2 wins, so the server's order decides.
  ASSERT_TRUE(server->set_alpn_protocols({"h2", "imap"}).ok());
  auto client = test::client_context();
  ASSERT_TRUE(client->set_alpn_protocols({"imap", "h2"}).ok());
  auto link = make_link(*client, *server);
  ASSERT_TRUE(handshake(link).ok());
  EXPECT_EQ(link.client.conn->selected_alpn(), "h2");
  EXPECT_EQ(link.server.conn->selected_alpn(), "h2");

  // With no protocol in common, the handshake still succeeds and selects nothing.
  ASSERT_TRUE(client->set_alpn_protocols({"pop3"}).ok());
  auto link2 = make_link(*client, *server);
  ASSERT_TRUE(handshake(link2).ok());
  EXPECT_FALSE(link2.client.conn->selected_alpn().has_value());
}

TEST(Connection, ResumptionOnTheSameServerOnly) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto first = make_link(*client, *server);
  ASSERT_TRUE(handshake(first).ok());
  // TLS 1.3 tickets arrive after the handshake.
  EXPECT_EQ(test::transfer(first.server, first.client, first, "x"), "x");
  auto session = first.client.conn->session();
  ASSERT_TRUE(session);
  // The session must survive a DER round trip byte for byte before it is used to resume.
  auto der = session->to_der();
  ASSERT_TRUE(der.ok());
  auto restored =
      Session::from_der(std::string_view(reinterpret_cast<const char*>(der.value().data()), der.value().size()));
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored.value()->to_der().value(), der.value());

  auto again = make_link(*client, *server, std::string("localhost"), restored.value().get());
  ASSERT_TRUE(handshake(again).ok());
  EXPECT_TRUE(again.client.conn->session_reused());
  EXPECT_TRUE(again.server.conn->session_reused());

  // A separate server context does not resume the session, and the handshake still succeeds as a
  // full one.
  auto other_server = test::server_context();
  auto elsewhere = make_link(*client, *other_server, std::string("localhost"), restored.value().get());
  ASSERT_TRUE(handshake(elsewhere).ok());
  EXPECT_FALSE(elsewhere.client.conn->session_reused());
}

TEST(Session, FromDerErrors) {
  // An empty blob is refused as a usage error before decoding. A single zero byte reaches the
  // decoder, and the detail starts with the decoder's name.
  EXPECT_EQ(Session::from_der("").error().display(), "usage error: session DER blob is empty");
  auto zero = Session::from_der(std::string(1, '\0'));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().detail().rfind("d2i_SSL_SESSION: ", 0), 0u);
}

TEST(Connection, ShutdownAndZeroReturn) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto link = make_link(*client, *server);
  ASSERT_TRUE(handshake(link).ok());
  ASSERT_TRUE(link.server.conn->write("bye").ok());
  // The first shutdown only sends close_notify, and it returns false because the peer's
  // close_notify has not arrived.
  auto first = link.server.conn->shutdown();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value());
  link.pump();
  // Data that came with the close_notify first, then ZeroReturn.
  auto data = link.client.conn->read(100);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(std::string(data.value().begin(), data.value().end()), "bye");
  EXPECT_EQ(link.client.conn->read(100).error().kind(), ErrorKind::ZeroReturn);
  // The client has already received close_notify, so its shutdown completes at once.
  EXPECT_TRUE(link.client.conn->shutdown().value());
  link.pump();
  // Once the client's close_notify arrives, the second shutdown returns true, the state becomes
  // Closed and version is empty again.
  auto second = link.server.conn->shutdown();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value());
  EXPECT_EQ(link.server.conn->state(), Connection::State::Closed);
  EXPECT_FALSE(link.server.conn->version().has_value());
}

TEST(Connection, HandshakeFinishedByWriteReportsNoVersionUntilDoHandshake) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto link = make_link(*client, *server);
  // Client writes and server steps alternate, with pump carrying the bytes across, until the
  // client's write has completed the handshake, as the next assertion checks.
  for (int i = 0; i < 6; i++) {
    (void)link.client.conn->write("early");
    link.pump();
    (void)link.server.conn->do_handshake();
    link.pump();
  }
  EXPECT_TRUE(SSL_is_init_finished(link.client.conn->handle()));
  // The SSL reports the handshake finished, yet version stays empty until do_handshake is called
  // and returns true.
  EXPECT_FALSE(link.client.conn->version().has_value());
  EXPECT_TRUE(link.client.conn->do_handshake().value());
  EXPECT_EQ(link.client.conn->version(), "TLSv1.3");
}

class AbortingSni : public SniCallback {
 public:
  // Aborts every handshake from the SNI callback with the given alert.
  SniDecision call(SSL*, const std::optional<std::string>&) override { return SniDecision::abort_with(112); }
};

TEST(Connection, EarlyAlertIsAProtocolErrorEvenWhenVerifying) {
  auto server = test::server_context();
  ASSERT_TRUE(server->set_sni_callback(std::make_shared<AbortingSni>()).ok());
  auto client = test::client_context();
  auto link = make_link(*client, *server);
  auto out = handshake(link);
  ASSERT_TRUE(out.client_error && out.server_error);
  // The client gets a Protocol error naming the alert rather than a Verification error, even with
  // verification on, and the server also fails with Protocol.
  EXPECT_EQ(out.client_error->kind(), ErrorKind::Protocol) << out.client_error->display();
  EXPECT_NE(out.client_error->detail().find("TLSV1_ALERT_UNRECOGNIZED_NAME"), std::string::npos)
      << out.client_error->detail();
  EXPECT_EQ(out.server_error->kind(), ErrorKind::Protocol);
}

TEST(Connection, ServerCapturesTheClientHello) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto link = make_link(*client, *server);
  // Nothing is captured before a ClientHello arrives.
  EXPECT_FALSE(link.server.conn->captured_client_hello().has_value());
  ASSERT_TRUE(handshake(link).ok());
  auto raw = link.server.conn->captured_client_hello();
  ASSERT_TRUE(raw.has_value());
  auto fp = parse_client_hello(raw->data(), raw->size());
  ASSERT_TRUE(fp.ok());
  // The default client's groups, as parsed from the server's captured record.
  EXPECT_EQ(fp.value().supported_groups, (std::vector<uint16_t>{0x11EC, 0xFE32, 0x1D, 0x17, 0x18}));
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(Capture, BodiesUpTo65531BytesAreFramedAndLargerOnesSkipped) {
  auto server = test::server_context();
  // A bare SSL from the server context, so only the capture slot and hook run, with no handshake.
  bssl::UniquePtr<SSL> ssl(SSL_new(server->ssl_ctx()));
  ASSERT_TRUE(attach_capture_slot(ssl.get()));
  std::vector<uint8_t> body(65532, 0x42);
  SSL_CLIENT_HELLO hello{};
  hello.ssl = ssl.get();
  hello.client_hello = body.data();
  hello.client_hello_len = 65532;
  // 65532 plus the 4-byte handshake header would need a record length of 65536, beyond the 2-byte
  // field. Nothing is captured, but the hook still returns success.
  EXPECT_EQ(capture_client_hello(&hello), ssl_select_cert_success);
  EXPECT_FALSE(captured_client_hello(ssl.get()).has_value());
  // At 65531 the record length is 65535 (FF FF) and the handshake length is 00 FF FB, so the
  // record is 65531 + 9 = 65540 bytes.
  hello.client_hello_len = 65531;
  EXPECT_EQ(capture_client_hello(&hello), ssl_select_cert_success);
  auto record = captured_client_hello(ssl.get());
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->size(), 65540u);
  EXPECT_EQ((std::vector<uint8_t>(record->begin(), record->begin() + 9)),
            (std::vector<uint8_t>{0x16, 0x03, 0x01, 0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xFB}));
  // Releasing the slot drops the captured record.
  release_capture_slot(ssl.get());
  EXPECT_FALSE(captured_client_hello(ssl.get()).has_value());
  // Without a slot, capture is a no-op.
  EXPECT_EQ(capture_client_hello(&hello), ssl_select_cert_success);
}

}  // namespace
}  // namespace velk
