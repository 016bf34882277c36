// Key logging and server-name dispatch.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine_util.h"
#include "sni.h"

namespace velk {
namespace {

// A missing file yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Deletes any leftover file from an earlier run so each test sees only its own key lines; a failed
// remove is ignored.
std::string temp_path(const char* name) {
  const std::string path = testing::TempDir() + "/" + name;
  std::remove(path.c_str());
  return path;
}

TEST(Keylog, Tls13LabelsAreReadableWhileTheConnectionIsOpen) {
  const std::string path = temp_path("velk-keylog-13.txt");
  auto client = test::client_context();
  ASSERT_TRUE(client->set_keylog_filename(path).ok());
  auto server = test::server_context();
  auto link = test::make_link(*client, *server);
  ASSERT_TRUE(test::handshake(link).ok());
  // The log is read while client, server and link are still alive, so the lines must be written
  // during the handshake, not at teardown.
  const std::string log = read_file(path);
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
                            "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 "}) {
    EXPECT_NE(log.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(log.back(), '\n');
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: owner read/write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "key logs hold secrets";
}

TEST(Keylog, Tls12ClientRandomOnTheServerSide) {
  const std::string path = temp_path("velk-keylog-12.txt");
  auto server = test::server_context();
  // Pinning the server to TLS 1.2 forces a 1.2 handshake, whose server-side log begins with a
  // CLIENT_RANDOM line.
  ASSERT_TRUE(server->set_version_bounds(TlsVersion::Tls1_2, TlsVersion::Tls1_2).ok());
  ASSERT_TRUE(server->set_keylog_filename(path).ok());
  auto client = test::client_context();
  auto link = test::make_link(*client, *server);
  ASSERT_TRUE(test::handshake(link).ok());
  EXPECT_EQ(read_file(path).rfind("CLIENT_RANDOM ", 0), 0u);
}

TEST(Keylog, OpenFailureKeepsThePreviousFileAndClearingStops) {
  const std::string path = temp_path("velk-keylog-keep.txt");
  auto client = test::client_context();
  ASSERT_TRUE(client->set_keylog_filename(path).ok());
  // A failing open reports a Protocol error with the OS message. The earlier path stays in effect,
  // which the size check at 285 relies on.
  auto bad = client->set_keylog_filename("/nonexistent-dir/keys.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(bad.error().detail(),
            "keylog_filename: could not open /nonexistent-dir/keys.txt: No such file or directory (os error 2)");
  // The name carries an embedded NUL. 35 bytes cover the 32-byte "keylog_filename: could not open
  // " prefix plus "a\0b", so the detail echoes the name byte for byte.
  auto nul = client->set_keylog_filename(std::string("a\0b", 3));
  EXPECT_EQ(nul.error().detail(),
            std::string("keylog_filename: could not open a\0b", 35) + ": file name contained an unexpected NUL byte");
  auto server = test::server_context();
  {
    // The link is scoped so this connection is gone before the file size is measured.
    auto link = test::make_link(*client, *server);
    ASSERT_TRUE(test::handshake(link).ok());
  }
  const size_t size = read_file(path).size();
  EXPECT_GT(size, 0u);
  // Clearing with nullopt stops logging, so the second handshake adds no bytes. Clearing again at
  // 290 also succeeds.
  ASSERT_TRUE(client->set_keylog_filename(std::nullopt).ok());
  auto link = test::make_link(*client, *server);
  ASSERT_TRUE(test::handshake(link).ok());
  EXPECT_EQ(read_file(path).size(), size);
  EXPECT_TRUE(client->set_keylog_filename(std::nullopt).ok());
}

// Counts each SNI call and remembers the last name seen, then returns whatever the wrapped
// function decides.
class RecordingSni : public SniCallback {
 public:
  explicit RecordingSni(std::function<SniDecision(SSL*, const std::optional<std::string>&)> f) : f_(std::move(f)) {}
  SniDecision call(SSL* ssl, const std::optional<std::string>& name) override {
    calls++;
    last = name;
    return f_(ssl, name);
  }
  std::atomic<int> calls{0};
  std::optional<std::string> last;

 private:
  std::function<SniDecision(SSL*, const std::optional<std::string>&)> f_;
};

TEST(Sni, ClientContextsRefuse) {
  auto client = test::client_context();
  auto cb = std::make_shared<RecordingSni>([](SSL*, const auto&) { return SniDecision::accept(); });
  // Client contexts refuse both installing and clearing the callback.
  EXPECT_EQ(client->set_sni_callback(cb).error().detail(), "set_servername_callback is server-side only");
  EXPECT_EQ(client->set_sni_callback(nullptr).error().detail(), "set_servername_callback is server-side only");
}

TEST(Sni, AcceptSeesTheNameAndNoSniGivesNone) {
  auto server = test::server_context();
  auto cb = std::make_shared<RecordingSni>([](SSL*, const auto&) { return SniDecision::accept(); });
  ASSERT_TRUE(server->set_sni_callback(cb).ok());
  auto client = test::client_context();
  auto link = test::make_link(*client, *server, std::string("example.test"));
  ASSERT_TRUE(test::handshake(link).ok());
  EXPECT_EQ(cb->calls.load(), 1);
  EXPECT_EQ(cb->last, "example.test");
  // An IP literal as the server name still triggers the callback, but with no name, so last
  // becomes nullopt.
  auto ip = test::make_link(*client, *server, std::string("127.0.0.1"));
  ASSERT_TRUE(test::handshake(ip).ok());
  EXPECT_EQ(cb->calls.load(), 2);
  EXPECT_FALSE(cb->last.has_value());
  // Cleared: no more calls.
  ASSERT_TRUE(server->set_sni_callback(nullptr).ok());
  auto again = test::make_link(*client, *server);
  ASSERT_TRUE(test::handshake(again).ok());
  EXPECT_EQ(cb->calls.load(), 2);
}

TEST(Sni, SwapToAnotherContext) {
  auto first = test::server_context();
  ASSERT_TRUE(first->set_alpn_protocols({"http/1.1"}).ok());
  auto second = std::move(Context::create(true)).value();
  ASSERT_TRUE(second->load_cert_chain(test::pki().other_chain_pem(), std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(second->set_alpn_protocols({"h2"}).ok());
  // The lambda keeps a raw pointer; second lives until the end of the test, past both handshakes.
  Context* target = second.get();
  auto cb = std::make_shared<RecordingSni>([target](SSL* ssl, const std::optional<std::string>& name) {
    // Only "other.test" switches the connection to second, whose certificate and "h2" ALPN then
    // apply. Any other name keeps first's "http/1.1".
    if (name == "other.test") swap_context(ssl, *target);
    return SniDecision::accept();
  });
  ASSERT_TRUE(first->set_sni_callback(cb).ok());
  auto client = test::client_context();
  // The client offers both protocols, so the selected ALPN shows which context handled the
  // handshake.
  ASSERT_TRUE(client->set_alpn_protocols({"http/1.1", "h2"}).ok());
  auto link = test::make_link(*client, *first, std::string("other.test"));
  ASSERT_TRUE(test::handshake(link).ok());
  EXPECT_EQ(link.client.conn->peer_chain_der().value().front(), test::der(test::pki().other_leaf.get()));
  EXPECT_EQ(link.client.conn->selected_alpn(), "h2");
  auto plain = test::make_link(*client, *first, std::string("localhost"));
  ASSERT_TRUE(test::handshake(plain).ok());
  EXPECT_EQ(plain.client.conn->selected_alpn(), "http/1.1");
}

TEST(Sni, AbortWithUnrecognizedName) {
  auto server = test::server_context();
  // Aborting fails both ends, and the client's detail names UNRECOGNIZED_NAME.
  auto cb = std::make_shared<RecordingSni>([](SSL*, const auto&) { return SniDecision::abort_with(112); });
  ASSERT_TRUE(server->set_sni_callback(cb).ok());
  auto client = test::client_context();
  auto link = test::make_link(*client, *server);
  auto out = test::handshake(link);
  ASSERT_TRUE(out.client_error && out.server_error);
  EXPECT_EQ(out.client_error->kind(), ErrorKind::Protocol);
  EXPECT_NE(out.client_error->detail().find("UNRECOGNIZED_NAME"), std::string::npos) << out.client_error->detail();
  EXPECT_EQ(out.server_error->kind(), ErrorKind::Protocol);
}

TEST(Registries, EntriesGoWithTheLastContext) {
  auto server = test::server_context();
  auto cb = std::make_shared<RecordingSni>([](SSL*, const auto&) { return SniDecision::abort_with(112); });
  ASSERT_TRUE(server->set_sni_callback(cb).ok());
  ASSERT_TRUE(server->set_alpn_protocols({"h2"}).ok());
  // set_ech_configs returns a derived context that carries the SNI callback and ALPN list set on
  // server.
  auto derived = server->set_ech_configs(std::nullopt);
  auto client = test::client_context();
  ASSERT_TRUE(client->set_alpn_protocols({"h2"}).ok());
  // The link is made before server is reset, so the derived context alone must keep the callback
  // alive for this handshake.
  auto link = test::make_link(*client, *derived);
  server.reset();
  // The derived context still holds the entries.
  EXPECT_TRUE(test::handshake(link).server_error.has_value());
  EXPECT_EQ(cb->calls.load(), 1);
  // After derived is also reset, no context remains. The handshake succeeds with no callback and
  // no ALPN, and use_count 1 shows every reference to cb was released.
  auto link2 = test::make_link(*client, *derived);
  derived.reset();
  // The connection outlives every context: no callback, no ALPN selection.
  EXPECT_TRUE(test::handshake(link2).ok());
  EXPECT_EQ(cb->calls.load(), 1);
  EXPECT_FALSE(link2.client.conn->selected_alpn().has_value());
  EXPECT_EQ(cb.use_count(), 1);
}

}  // namespace
}  // namespace velk
