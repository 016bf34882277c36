// Encrypted ClientHello accepted for real: BoringSSL's bssl tool serves ECH
// on loopback and our client offers it.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine_util.h"
#include "socket_util.h"

namespace velk {
namespace {

TEST(Ech, AcceptedByABsslServer) {
  const std::string bssl = VELK_BSSL_TOOL;
  if (access(bssl.c_str(), X_OK) != 0) GTEST_SKIP() << "no bssl tool at " << bssl;
  const std::string dir = test::temp_dir();
  ASSERT_EQ(
      test::spawn({bssl, "generate-ech", "-out-ech-config-list", dir + "/list", "-out-ech-config", dir + "/config",
                   "-out-private-key", dir + "/key", "-public-name", "public.example", "-config-id", "7"}) > 0,
      true);
  for (int i = 0; i < 100 && test::read_file(dir + "/key").empty(); i++) usleep(20000);
  usleep(50000);
  const std::string list = test::read_file(dir + "/list");
  ASSERT_FALSE(list.empty());
  test::write_file(dir + "/chain.pem", test::pki().chain_pem(test::pki().leaf.get()));

  const int port = test::free_port();
  const pid_t server = test::spawn({bssl, "server", "-accept", std::to_string(port), "-key", dir + "/chain.pem",
                                    "-ech-key", dir + "/key", "-ech-config", dir + "/config"});
  const int fd = test::connect_with_retry(port);
  ASSERT_GE(fd, 0);
  auto source = test::client_context();
  auto client = source->set_ech_configs(std::vector<uint8_t>(list.begin(), list.end()));
  auto in = std::move(MemoryBio::create()).value();
  auto out = std::move(MemoryBio::create()).value();
  auto conn = std::move(client->wrap_bio(*in, *out, "localhost", nullptr)).value();
  EXPECT_FALSE(conn->ech_accepted());
  EXPECT_FALSE(conn->ech_retry_configs().has_value());
  auto hs = test::handshake_over(fd, *conn, *in, *out);
  ASSERT_TRUE(hs.ok()) << hs.error().display();
  EXPECT_TRUE(conn->ech_accepted());
  close(fd);
  test::stop(server);
  std::filesystem::remove_all(dir);
}

TEST(Ech, MalformedListFailsWrapBio) {
  auto client = test::client_context()->set_ech_configs(std::vector<uint8_t>{0x00, 0x05, 1, 2});
  auto in = std::move(MemoryBio::create()).value();
  auto out = std::move(MemoryBio::create()).value();
  auto conn = client->wrap_bio(*in, *out, "localhost", nullptr);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(conn.error().detail().rfind("SSL_set1_ech_config_list: ", 0), 0u) << conn.error().detail();
}

TEST(Ech, NotAcceptedWithoutEch) {
  auto server = test::server_context();
  auto client = test::client_context();
  auto link = test::make_link(*client, *server);
  ASSERT_TRUE(test::handshake(link).ok());
  EXPECT_FALSE(link.client.conn->ech_accepted());
  EXPECT_FALSE(link.server.conn->ech_accepted());
}

}  // namespace
}  // namespace velk
