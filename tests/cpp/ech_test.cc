// Encrypted ClientHello accepted for real: BoringSSL's bssl tool serves ECH
// on loopback and our client offers it.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine_util.h"
#include "socket_util.h"

namespace velk {
namespace {

// One ECH configuration made by the bssl tool: its list, config and key.
struct EchFiles {
  // Paths of the three files the tool writes for one config id.
  std::string list, config, key;
};

EchFiles generate_ech(const std::string& bssl, const std::string& dir, const std::string& id) {
  const std::string base = dir + "/ech" + id;
  // Writes the config list, the single config and its private key under dir, with the given config
  // id and public name.
  test::spawn({bssl, "generate-ech", "-out-ech-config-list", base + ".list", "-out-ech-config", base + ".config",
               "-out-private-key", base + ".key", "-public-name", "example.test", "-config-id", id});
  // The tool runs as a separate process, so the key file is polled up to 100 times at 20 ms, about
  // two seconds.
  for (int i = 0; i < 100 && test::read_file(base + ".key").empty(); i++) usleep(20000);
  // Only the key file is polled, so this fixed 50 ms pause is the margin for the other two files.
  usleep(50000);
  return {base + ".list", base + ".config", base + ".key"};
}

// A bssl server on loopback serving ECH with |served|.
class EchServer {
 public:
  EchServer(const std::string& bssl, const std::string& dir, const EchFiles& served) : port_(test::free_port()) {
    test::write_file(dir + "/chain.pem", test::pki().chain_pem(test::pki().leaf.get()));
    // Serves the leaf chain with the given ECH key and config; -loop is passed because the retry
    // test connects twice to one server.
    pid_ = test::spawn({bssl, "server", "-accept", std::to_string(port_), "-key", dir + "/chain.pem", "-ech-key",
                        served.key, "-ech-config", served.config, "-loop"});
  }
  // Stops the spawned server process when the test scope ends.
  ~EchServer() { test::stop(pid_); }

  // Handshakes a connection of |client| with the server.
  Result<bool> handshake(const Context& client, std::unique_ptr<Connection>& conn) {
    // Retries connecting to the port, since the server may not be listening yet.
    const int fd = test::connect_with_retry(port_);
    if (fd < 0) return CoreError::usage("no connection to the bssl server");
    // Fresh pipes per call are kept as members, since the Connection handed back through conn
    // reads and writes them after this returns.
    in_ = std::move(MemoryBio::create()).value();
    out_ = std::move(MemoryBio::create()).value();
    conn = std::move(client.wrap_bio(*in_, *out_, "localhost", nullptr)).value();
    auto result = test::handshake_over(fd, *conn, *in_, *out_);
    // Only the socket is closed; conn stays so the test can query its ECH state.
    close(fd);
    return result;
  }

 private:
  int port_;
  pid_t pid_;
  std::unique_ptr<MemoryBio> in_, out_;
};

std::vector<uint8_t> bytes_of(const std::string& path) {
  const std::string text = test::read_file(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(Ech, AcceptedByABsslServer) {
  const std::string bssl = VELK_BSSL_TOOL;
  if (access(bssl.c_str(), X_OK) != 0) GTEST_SKIP() << "no bssl tool at " << bssl;
  const std::string dir = test::temp_dir();
  const EchFiles ech = generate_ech(bssl, dir, "7");
  ASSERT_FALSE(bytes_of(ech.list).empty());
  EchServer server(bssl, dir, ech);
  // Offers the list that the server's own key matches.
  auto client = test::client_context()->set_ech_configs(bytes_of(ech.list));
  std::unique_ptr<Connection> conn;
  auto hs = server.handshake(*client, conn);
  ASSERT_TRUE(hs.ok()) << hs.error().display();
  EXPECT_TRUE(conn->ech_accepted());
  // An accepted offer brings no retry configs.
  EXPECT_FALSE(conn->ech_retry_configs().has_value());
  std::filesystem::remove_all(dir);
}

// The retry flow: a server whose key does not match the client's
// configuration rejects ECH and sends its own list; a second connection with
// that list is accepted.
TEST(Ech, RejectedThenRetriedWithTheServersConfigs) {
  const std::string bssl = VELK_BSSL_TOOL;
  if (access(bssl.c_str(), X_OK) != 0) GTEST_SKIP() << "no bssl tool at " << bssl;
  const std::string dir = test::temp_dir();
  const EchFiles served = generate_ech(bssl, dir, "7");
  // A second key with config id 8 that the server never loads; offering its list makes the server
  // reject ECH.
  const EchFiles stale = generate_ech(bssl, dir, "8");
  EchServer server(bssl, dir, served);

  auto client = test::client_context()->set_ech_configs(bytes_of(stale.list));
  std::unique_ptr<Connection> conn;
  auto hs = server.handshake(*client, conn);
  ASSERT_FALSE(hs.ok());
  EXPECT_EQ(hs.error().kind(), ErrorKind::Protocol);
  EXPECT_NE(hs.error().detail().find("ECH_REJECTED"), std::string::npos) << hs.error().detail();
  EXPECT_FALSE(conn->ech_accepted());
  auto retry = conn->ech_retry_configs();
  ASSERT_TRUE(retry.has_value());
  // The retry configs are the server's own list, byte for byte as the tool wrote it.
  EXPECT_EQ(*retry, bytes_of(served.list));

  auto retried = test::client_context()->set_ech_configs(*retry);
  // The second handshake reuses conn and the same looping server.
  hs = server.handshake(*retried, conn);
  ASSERT_TRUE(hs.ok()) << hs.error().display();
  EXPECT_TRUE(conn->ech_accepted());
  EXPECT_FALSE(conn->ech_retry_configs().has_value());
  std::filesystem::remove_all(dir);
}

TEST(Ech, MalformedListFailsWrapBio) {
  // set_ech_configs returns a context rather than a status, so a list the library rejects only
  // fails once wrap_bio hands it to the connection.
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
  // Without ECH the client also has no retry configs to report.
  EXPECT_FALSE(link.client.conn->ech_retry_configs().has_value());
}

}  // namespace
}  // namespace velk
