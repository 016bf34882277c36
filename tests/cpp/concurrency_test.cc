// Handshakes on many threads sharing one fingerprinted client context and one
// server context with key logging and a context-swapping SNI callback. Run it
// under ThreadSanitizer (scripts/sanitize.sh thread).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_util.h"
#include "fingerprint/capture.h"
#include "sni.h"
#include "socket_util.h"

namespace velk {
namespace {

// Switches a handshake to the other context when the client asked for other.test. The counter is
// atomic because the callback runs on every worker thread at once.
class SwapToOther : public SniCallback {
 public:
  explicit SwapToOther(const Context* other) : other_(other) {}
  SniDecision call(SSL* ssl, const std::optional<std::string>& name) override {
    calls++;
    if (name == "other.test") swap_context(ssl, *other_);
    return SniDecision::accept();
  }
  std::atomic<int> calls{0};

 private:
  const Context* other_;
};

TEST(Concurrency, SharedContextsAcrossThreads) {
  const std::string dir = test::temp_dir();
  auto client = test::client_context();
  Fingerprint fp;
  fp.cipher_suites = {0x0A0A, 0xC02F, 0xC02B};
  fp.supported_groups = {0x0A0A, 4588, 29, 23};
  fp.extensions_order = {0, 10, 11, 16};
  fp.alpn = {"h2", "http/1.1"};
  fp.compress_certificate = {CertCompressionAlgorithm::Brotli};
  ASSERT_TRUE(client->set_fingerprint(fp).ok());
  auto server = test::server_context();
  ASSERT_TRUE(server->set_alpn_protocols({"h2"}).ok());
  ASSERT_TRUE(server->set_keylog_filename(dir + "/keys").ok());
  auto other = std::move(Context::create(true)).value();
  ASSERT_TRUE(other->load_cert_chain(test::pki().other_chain_pem(), std::nullopt, std::nullopt).ok());
  auto sni = std::make_shared<SwapToOther>(other.get());
  ASSERT_TRUE(server->set_sni_callback(sni).ok());

  constexpr int kThreads = 4, kRounds = 15;
  std::atomic<int> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // One in three (thread, round) pairs asks for other.test and gets swapped.
        const bool swap = (i + t) % 3 == 0;
        auto link = test::make_link(*client, *server, std::string(swap ? "other.test" : "localhost"));
        if (!link.client.conn || !link.server.conn || !test::handshake(link).ok()) {
          failed++;
          continue;
        }
        const std::string msg = "thread " + std::to_string(t) + " round " + std::to_string(i);
        const auto raw = link.server.conn->captured_client_hello();
        const bool fingerprint_ok =
            raw && parse_client_hello(raw->data(), raw->size()).value().cipher_suites.size() > 2;
        if (test::transfer(link.client, link.server, link, msg) == msg && fingerprint_ok &&
            link.client.conn->selected_alpn() == (swap ? std::nullopt : std::optional<std::string>("h2"))) {
          done++;
        } else {
          failed++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRounds);
  // The SNI callback must run exactly once per handshake, swapped or not.
  EXPECT_EQ(sni->calls.load(), kThreads * kRounds);
  // Every handshake's lines arrived whole.
  const std::string log = test::read_file(dir + "/keys");
  size_t lines = 0;
  for (size_t pos = 0; (pos = log.find('\n', pos)) != std::string::npos; pos++) lines++;
  // Swapped handshakes log through the other context, which has no key log.
  int unswapped = 0;
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kRounds; i++) unswapped += (i + t) % 3 != 0;
  // With 4 threads and 15 rounds, each thread hits (i + t) % 3 == 0 five times. That leaves 40
  // unswapped handshakes and a floor of 160 lines.
  EXPECT_GE(lines, static_cast<size_t>(unswapped * 4));
  // Each key log line must have exactly two spaces, so lines interleaved by concurrent writers
  // would fail here.
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2) << line;
    start = end + 1;
  }
}

}  // namespace
}  // namespace velk
