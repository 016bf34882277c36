// Against independent TLS implementations: Debian's OpenSSL 3 (`openssl
// s_server`, `openssl s_client`) over loopback sockets.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "engine_util.h"
#include "lib.h"
#include "socket_util.h"
#include "tls_test_util.h"

namespace velk {
namespace {

// std::system runs the shell's `command -v`, which exits 0 only when an openssl binary is on PATH.
// Every test here skips when it returns false.
bool have_openssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

// Writes the leaf's chain and the CA certificate into a fresh temp dir for the openssl process to
// read. The destructor deletes the whole dir, so a Files object must outlive test::stop of that
// process.
struct Files {
  // dir is declared first on purpose: members initialize in declaration order, so chain and ca are
  // built from an already-set dir.
  std::string dir = test::temp_dir();
  std::string chain = dir + "/chain.pem";
  std::string ca = dir + "/ca.pem";
  Files() {
    test::write_file(chain, test::pki().chain_pem(test::pki().leaf.get()));
    test::write_file(ca, test::pki().ca_pem());
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

// The patched library itself, as a plain BoringSSL client.
TEST(Interop, BoringSslClientAgainstOpenSslServer) {
  if (!have_openssl()) GTEST_SKIP() << "openssl CLI not installed";
  library_init();
  Files files;
  const int port = test::free_port();
  const pid_t server = test::spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                    files.chain, "-tls1_3", "-groups", "X25519", "-www", "-naccept", "1"});
  // The server starts asynchronously after spawn, so connecting retries until it listens; a
  // negative fd means it never came up.
  const int fd = test::connect_with_retry(port);
  ASSERT_GE(fd, 0);
  auto ctx = test::make_client_ctx();
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_version(ssl.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_get_group_id(ssl.get()), SSL_GROUP_X25519);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  std::string response;
  char buf[4096];
  // Reads until SSL_read returns 0 or less, which happens when the HTTP/1.0 server closes after
  // its page. The response is therefore complete before it is checked.
  for (int n; (n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0;) response.append(buf, n);
  // rfind(prefix, 0) == 0 means the response starts with that prefix.
  EXPECT_EQ(response.rfind("HTTP/1.0 200 ok", 0), 0u) << response.substr(0, 80);
  // The SSL object is freed before the descriptor it reads from is closed.
  ssl.reset();
  close(fd);
  test::stop(server);
}

// The parameter is the openssl version flag passed straight to s_server, either "-tls1_2" or
// "-tls1_3".
class OurClient : public testing::TestWithParam<const char*> {};

TEST_P(OurClient, AgainstOpenSslServer) {
  if (!have_openssl()) GTEST_SKIP() << "openssl CLI not installed";
  Files files;
  const int port = test::free_port();
  const pid_t server = test::spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                    files.chain, "-cert_chain", files.chain, GetParam(), "-www", "-naccept", "1"});
  const int fd = test::connect_with_retry(port);
  ASSERT_GE(fd, 0);
  auto client = test::client_context();
  auto in = std::move(MemoryBio::create()).value();
  auto out = std::move(MemoryBio::create()).value();
  // The connection is bound to the two memory BIOs, not to the socket. handshake_over, write_over
  // and read_over carry bytes between fd and in/out.
  auto conn = std::move(client->wrap_bio(*in, *out, "localhost", nullptr)).value();
  auto hs = test::handshake_over(fd, *conn, *in, *out);
  ASSERT_TRUE(hs.ok()) << hs.error().display();
  // "-tls1_3" expects "TLSv1.3", and any other parameter expects "TLSv1.2".
  const std::string version = std::string(GetParam()) == "-tls1_3" ? "TLSv1.3" : "TLSv1.2";
  EXPECT_EQ(conn->version(), version);
  test::write_over(fd, *conn, *in, *out, "GET / HTTP/1.0\r\n\r\n");
  const std::string response = test::read_over(fd, *conn, *in, *out, 1 << 20);
  EXPECT_EQ(response.rfind("HTTP/1.0 200 ok", 0), 0u) << response.substr(0, 80);
  // The -www status page names the protocol the server negotiated, so finding it shows both ends
  // agree on the version.
  EXPECT_NE(response.find(version), std::string::npos);
  close(fd);
  test::stop(server);
}

class OurServer : public testing::TestWithParam<const char*> {};

TEST_P(OurServer, AgainstOpenSslClient) {
  if (!have_openssl()) GTEST_SKIP() << "openssl CLI not installed";
  Files files;
  test::write_file(files.dir + "/stdin", "hello from openssl\n");
  const int port = test::free_port();
  // The socket listens before the client is spawned, so s_client's single connect attempt finds
  // it.
  const int listener = test::listen_on(port);
  ASSERT_GE(listener, 0);
  const pid_t client = test::spawn(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "localhost", "-CAfile",
       files.ca, "-verify_return_error", "-verify_hostname", "localhost", GetParam(), "-quiet", "-ign_eof"},
      files.dir + "/stdin", files.dir + "/stdout");
  const int fd = test::accept_one(listener, 10000);
  ASSERT_GE(fd, 0);
  auto server = test::server_context();
  auto in = std::move(MemoryBio::create()).value();
  auto out = std::move(MemoryBio::create()).value();
  auto conn = std::move(server->wrap_bio(*in, *out, std::nullopt, nullptr)).value();
  auto hs = test::handshake_over(fd, *conn, *in, *out);
  ASSERT_TRUE(hs.ok()) << hs.error().display();
  EXPECT_EQ(conn->peer_sni(), "localhost");
  // 19 is the exact length of "hello from openssl\n", so the read stops at that line.
  EXPECT_EQ(test::read_over(fd, *conn, *in, *out, 19), "hello from openssl\n");
  test::write_over(fd, *conn, *in, *out, "hello from velk\n");
  (void)conn->shutdown();
  // After shutdown queues close_notify in out, one more round pushes it onto the socket.
  test::socket_round(fd, *in, *out, 0);
  // Polls up to 100 × 20 ms = 2 s for s_client to write our reply into the stdout file before
  // stopping it.
  for (int i = 0; i < 100 && test::read_file(files.dir + "/stdout").empty(); i++) usleep(20000);
  close(fd);
  close(listener);
  test::stop(client);
  EXPECT_EQ(test::read_file(files.dir + "/stdout"), "hello from velk\n");
}

// info.param + 1 drops the leading '-', so the instances are named tls1_2 and tls1_3; test names
// may not contain '-'.
INSTANTIATE_TEST_SUITE_P(Versions, OurClient, testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& info) { return std::string(info.param + 1); });
INSTANTIATE_TEST_SUITE_P(Versions, OurServer, testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& info) { return std::string(info.param + 1); });

}  // namespace
}  // namespace velk
