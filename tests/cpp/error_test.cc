/*
 * Tests for the error layer: the fixed display text of each CoreError kind, and conversion of the
 * BoringSSL error queue into one Protocol error. They also cover texts for verify codes, UTF-8
 * repair and the version banner. The remaining tests classify failures on real SSL handles built
 * by tls_test_util.
 */
#include "error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>

#include "lib.h"
#include "tls_test_util.h"

namespace velk {
namespace {

TEST(CoreError, RenderedTexts) {
  struct Case {
    CoreError error;
    const char* text;
  } cases[] = {
      {CoreError::want_read(), "operation would block: need to read more from the peer"},
      {CoreError::want_write(), "operation would block: need to send buffered data to the peer"},
      {CoreError::eof(), "unexpected EOF on TLS connection"},
      {CoreError::zero_return(), "peer sent close_notify; no more data will be received"},
      {CoreError::verification(10, "certificate has expired"),
       "certificate verification failed: certificate has expired"},
      {CoreError::protocol("x: y"), "TLS protocol error: x: y"},
      {CoreError::usage("bad"), "usage error: bad"},
      {CoreError::io("No such file"), "I/O error: No such file"},
      {CoreError::unsupported("ech"), "unsupported: ech"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// Two errors are pushed; the detail must list the older first, joined by "; ", and the queue must
// be empty afterwards.
TEST(ErrorFromQueue, JoinsQueuedErrorsOldestFirstAndDrains) {
  library_init();
  // Clearing first keeps errors left by other tests out of the detail.
  ERR_clear_error();
  OPENSSL_PUT_ERROR(SSL, SSL_R_BAD_ECPOINT);
  OPENSSL_PUT_ERROR(SSL, SSL_R_DUPLICATE_GROUP);
  CoreError e = error_from_queue("SSL_CTX_set1_curves_list");
  EXPECT_EQ(e.kind(), ErrorKind::Protocol);
  const std::string& d = e.detail();
  const std::string prefix = "SSL_CTX_set1_curves_list: error:";
  ASSERT_EQ(d.compare(0, prefix.size(), prefix), 0) << d;
  const auto bad = d.find("BAD_ECPOINT");
  const auto sep = d.find("; error:");
  const auto dup = d.find("DUPLICATE_GROUP");
  EXPECT_NE(bad, std::string::npos);
  EXPECT_LT(bad, sep);
  EXPECT_LT(sep, dup);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(ErrorFromQueue, EmptyQueue) {
  ERR_clear_error();
  // With nothing queued, the detail falls back to a fixed text after the call name.
  EXPECT_EQ(error_from_queue("BIO_new").detail(), "BIO_new: no error info available from BoringSSL");
}

TEST(VerifyCodeText, ListedAndUnlistedCodes) {
  EXPECT_EQ(verify_code_text(0), "ok");
  EXPECT_EQ(verify_code_text(10), "certificate has expired");
  EXPECT_EQ(verify_code_text(18), "self-signed certificate");
  EXPECT_EQ(verify_code_text(62), "hostname mismatch");
  // Codes without a listed text, such as 64 or -1, get the generic verification text.
  EXPECT_EQ(verify_code_text(64), "certificate verification failed");
  EXPECT_EQ(verify_code_text(-1), "certificate verification failed");
}

TEST(Utf8Lossy, MatchesMaximalSubpartReplacement) {
  EXPECT_EQ(utf8_lossy("h\xff"), "h\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // A truncated three-byte sequence is one replacement, then the next byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "a"),
            "\xEF\xBF\xBD"
            "a");
  // Surrogates and overlongs are invalid byte by byte.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // A NUL byte is valid UTF-8 and passes through, so the input is handled by length, not as a C
  // string.
  EXPECT_EQ(utf8_lossy(std::string("\0x", 2)), std::string("\0x", 2));
}

TEST(Library, VersionBanner) {
  const std::string& v = version_string();
  EXPECT_EQ(v.rfind("OpenSSL 1.1.1 (compatible; BoringSSL; ", 0), 0u) << v;
  EXPECT_EQ(v.back(), ')');
  // The same address on each call shows the banner is built once and returned by reference.
  EXPECT_EQ(&v, &version_string());
}

// classify_ssl_error and verification_error on real handles.

TEST(ClassifySslError, WantReadOnAnEmptyPipe) {
  library_init();
  auto client = test::make_client_ctx();
  auto server = test::make_server_ctx();
  auto pair = test::make_memory_pair(client.get(), server.get());
  // With no bytes from the server, the client handshake can only ask to read.
  const int ret = SSL_do_handshake(pair.client.get());
  EXPECT_EQ(classify_ssl_error(pair.client.get(), ret).kind(), ErrorKind::WantRead);
}

TEST(ClassifySslError, ZeroReturnAfterCloseNotifyAndEofWithoutIt) {
  library_init();
  auto client = test::make_client_ctx();
  auto server = test::make_server_ctx();
  auto pair = test::make_memory_pair(client.get(), server.get());
  ASSERT_TRUE(test::run_handshake(pair));
  // SSL_shutdown returns 0 when close_notify has been sent but the peer's has not arrived yet.
  EXPECT_EQ(SSL_shutdown(pair.server.get()), 0);
  test::feed(pair.client_in, test::drain(pair.server_out));
  char buf[16];
  int ret = SSL_read(pair.client.get(), buf, sizeof(buf));
  EXPECT_EQ(classify_ssl_error(pair.client.get(), ret).kind(), ErrorKind::ZeroReturn);

  // The transport ends without a close_notify.
  auto pair2 = test::make_memory_pair(client.get(), server.get());
  ASSERT_TRUE(test::run_handshake(pair2));
  // Makes the empty client input report EOF rather than retry, so the read ends without
  // close_notify.
  BIO_set_mem_eof_return(pair2.client_in, 0);
  ret = SSL_read(pair2.client.get(), buf, sizeof(buf));
  EXPECT_EQ(classify_ssl_error(pair2.client.get(), ret).kind(), ErrorKind::Eof);
}

TEST(ClassifySslError, GarbageIsAProtocolErrorFromTheQueue) {
  library_init();
  auto server = test::make_server_ctx();
  auto client = test::make_client_ctx();
  auto pair = test::make_memory_pair(client.get(), server.get());
  // 64 bytes of 0x42 are not a valid record, so the server handshake fails with queued errors.
  test::feed(pair.server_in, std::vector<uint8_t>(64, 0x42));
  const int ret = SSL_do_handshake(pair.server.get());
  CoreError e = classify_ssl_error(pair.server.get(), ret);
  EXPECT_EQ(e.kind(), ErrorKind::Protocol);
  // On a handle, the detail carries the generic call name "SSL operation".
  EXPECT_EQ(e.detail().rfind("SSL operation: error:", 0), 0u) << e.detail();
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(VerificationError, UntrustedSelfSignedPeer) {
  library_init();
  auto server = test::make_server_ctx();
  bssl::UniquePtr<SSL_CTX> client(SSL_CTX_new(TLS_method()));
  // A plain SSL_CTX with peer verification and no trust store, so the server's self-signed
  // certificate fails.
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
  auto pair = test::make_memory_pair(client.get(), server.get());
  EXPECT_FALSE(test::run_handshake(pair));
  // The queue is cleared first, so the code must come from the handle's verify result, not from
  // queued errors.
  ERR_clear_error();
  CoreError e = verification_error(pair.client.get());
  EXPECT_EQ(e.kind(), ErrorKind::Verification);
  EXPECT_EQ(e.verify_code(), std::optional<int64_t>(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
  EXPECT_EQ(e.display(), "certificate verification failed: self-signed certificate");
}

TEST(Library, InitIsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  // Eight threads race on library_init; the banner must still be built afterwards.
  for (int i = 0; i < 8; i++) threads.emplace_back([] { library_init(); });
  for (auto& t : threads) t.join();
  EXPECT_NE(version_string().find("BoringSSL"), std::string::npos);
}

}  // namespace
}  // namespace velk
