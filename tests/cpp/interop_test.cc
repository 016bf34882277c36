// Our BoringSSL build as a client against an independent TLS server:
// Debian's OpenSSL 3 (`openssl s_server`).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "lib.h"
#include "tls_test_util.h"

namespace velk {
namespace {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int connect_with_retry(int port) {
  for (int attempt = 0; attempt < 100; attempt++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

TEST(Interop, Tls13ClientAgainstOpenSslServer) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl CLI not installed";
  library_init();
  char dir_template[] = "/tmp/velk-interop-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto key = test::make_p256_key();
  auto cert = test::make_self_signed(key.get(), "localhost");
  std::ofstream(dir + "/cert.pem") << test::to_pem(cert.get());
  std::ofstream(dir + "/key.pem") << test::to_pem(key.get());

  const int port = free_port();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    const std::string cert_path = dir + "/cert.pem", key_path = dir + "/key.pem";
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert_path.c_str(), "-key",
           key_path.c_str(), "-tls1_3", "-groups", "X25519", "-www", "-naccept", "1", static_cast<char*>(nullptr));
    _exit(127);
  }

  const int fd = connect_with_retry(port);
  ASSERT_GE(fd, 0);
  auto ctx = test::make_client_ctx();
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SSL_version(ssl.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_get_group_id(ssl.get()), SSL_GROUP_X25519);

  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  std::string response;
  char buf[4096];
  for (int n; (n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0;) response.append(buf, n);
  EXPECT_EQ(response.rfind("HTTP/1.0 200 ok", 0), 0u) << response.substr(0, 80);
  EXPECT_NE(response.find("TLSv1.3"), std::string::npos);

  ssl.reset();
  close(fd);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk
