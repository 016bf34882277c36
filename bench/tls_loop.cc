// The floor for bench_tls.py: a plain C++ loop on the same BoringSSL build,
// doing what the Python loops do through velk. Every handshake makes a new
// client and server SSL, each with a memory pipe whose bytes the loop moves
// to the other through a buffer, the client verifies the server's certificate and host name, and an
// optional resumption offers a ticket from an earlier handshake.
//
//   tls_loop handshakes CA CHAIN GROUP VERSION COUNT THREADS [resume]
//   tls_loop bulk CA CHAIN GROUP VERSION CHUNK TOTAL
//
// CHAIN holds the server's certificates and key in PEM; VERSION is 1.2 or
// 1.3. Prints one figure: handshakes per second over all threads, or MB/s.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kHost[] = "localhost";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tls_loop: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

struct Setup {
  std::string ca, chain, group;
  uint16_t version = TLS1_3_VERSION;
};

bssl::UniquePtr<SSL_CTX> client_context(const Setup& setup) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx || !SSL_CTX_set_max_proto_version(ctx.get(), setup.version) ||
      !SSL_CTX_set1_curves_list(ctx.get(), setup.group.c_str()) ||
      !SSL_CTX_load_verify_locations(ctx.get(), setup.ca.c_str(), nullptr)) {
    die("client context");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Sessions arrive through the callback, as they do in velk's client.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx.get(), [](SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<bssl::UniquePtr<SSL_SESSION>*>(SSL_get_app_data(ssl));
    if (slot) slot->reset(session);
    return slot ? 1 : 0;
  });
  return ctx;
}

bssl::UniquePtr<SSL_CTX> server_context(const Setup& setup) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx || !SSL_CTX_use_certificate_chain_file(ctx.get(), setup.chain.c_str()) ||
      !SSL_CTX_use_PrivateKey_file(ctx.get(), setup.chain.c_str(), SSL_FILETYPE_PEM)) {
    die("server context");
  }
  return ctx;
}

// Moves what one side wrote into the other side's pipe, through a buffer, as
// the Python loops move bytes between their pipes.
void move(BIO* from, BIO* to) {
  thread_local std::vector<char> buffer(1 << 20);
  for (;;) {
    int n = BIO_read(from, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) return;
    if (BIO_write(to, buffer.data(), n) != n) die("BIO_write");
  }
}

// A client and a server, each with a memory pipe of its own: a BIO pair, one
// end the SSL's and one ours (BoringSSL's ring buffers never move buffered
// bytes, as velk's pipes do not).
struct Pair {
  bssl::UniquePtr<SSL> client, server;
  bssl::UniquePtr<BIO> client_app, server_app;

  Pair(SSL_CTX* client_ctx, SSL_CTX* server_ctx, SSL_SESSION* session, size_t buffer = 1 << 16)
      : client(SSL_new(client_ctx)), server(SSL_new(server_ctx)) {
    if (!client || !server) die("SSL_new");
    attach(client.get(), client_app, buffer);
    attach(server.get(), server_app, buffer);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    if (!SSL_set_tlsext_host_name(client.get(), kHost) || !SSL_set1_host(client.get(), kHost)) die("host name");
    if (session && !SSL_set_session(client.get(), session)) die("SSL_set_session");
  }

  static void attach(SSL* ssl, bssl::UniquePtr<BIO>& app, size_t buffer) {
    BIO *ssl_end, *app_end;
    if (!BIO_new_bio_pair(&ssl_end, buffer, &app_end, buffer)) die("BIO_new_bio_pair");
    SSL_set_bio(ssl, ssl_end, ssl_end);  // takes the one reference
    app.reset(app_end);
  }

  void pump() {
    move(client_app.get(), server_app.get());
    move(server_app.get(), client_app.get());
  }
};

// One handshake step: true when done, false when the side wants to read.
bool step(SSL* ssl) {
  int rc = SSL_do_handshake(ssl);
  if (rc == 1) return true;
  int error = SSL_get_error(ssl, rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
  die("SSL_do_handshake");
}

void handshake(Pair& pair) {
  bool client_done = false, server_done = false;
  while (!client_done || !server_done) {
    client_done = client_done || step(pair.client.get());
    pair.pump();
    server_done = server_done || step(pair.server.get());
    pair.pump();
  }
}

// Reads exactly n bytes on ssl, which the peer has already written.
void read_exactly(SSL* ssl, uint8_t* out, size_t n) {
  for (size_t got = 0; got < n;) {
    int rc = SSL_read(ssl, out + got, static_cast<int>(n - got));
    if (rc <= 0) die("SSL_read");
    got += static_cast<size_t>(rc);
  }
}

// A session from a full handshake, after the client has read its tickets.
bssl::UniquePtr<SSL_SESSION> first_session(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  bssl::UniquePtr<SSL_SESSION> session;
  Pair pair(client_ctx, server_ctx, nullptr);
  SSL_set_app_data(pair.client.get(), &session);
  handshake(pair);
  uint8_t byte = 'x';
  if (SSL_write(pair.server.get(), &byte, 1) != 1) die("SSL_write");
  pair.pump();
  read_exactly(pair.client.get(), &byte, 1);
  if (!session) die("receiving a session");
  return session;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double handshakes_per_second(const Setup& setup, long count, int threads, bool resume) {
  auto client_ctx = client_context(setup);
  auto server_ctx = server_context(setup);
  bssl::UniquePtr<SSL_SESSION> session;
  if (resume) session = first_session(client_ctx.get(), server_ctx.get());
  auto run = [&] {
    for (long i = 0; i < count; i++) {
      Pair pair(client_ctx.get(), server_ctx.get(), session.get());
      handshake(pair);
      if (resume && !SSL_session_reused(pair.client.get())) die("resuming");
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) workers.emplace_back(run);
  for (auto& worker : workers) worker.join();
  return static_cast<double>(count) * threads / seconds_since(start);
}

double bulk_mb_per_second(const Setup& setup, size_t chunk, size_t total) {
  auto client_ctx = client_context(setup);
  auto server_ctx = server_context(setup);
  Pair pair(client_ctx.get(), server_ctx.get(), nullptr, 2 * chunk + (1 << 16));
  handshake(pair);
  std::vector<uint8_t> data(chunk, 'x'), out(chunk);
  auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < total; sent += chunk) {
    if (SSL_write(pair.client.get(), data.data(), static_cast<int>(chunk)) != static_cast<int>(chunk)) {
      die("SSL_write");
    }
    pair.pump();
    read_exactly(pair.server.get(), out.data(), chunk);
  }
  return static_cast<double>(total >> 20) / seconds_since(start);
}

uint16_t parse_version(const char* text) {
  if (std::strcmp(text, "1.2") == 0) return TLS1_2_VERSION;
  if (std::strcmp(text, "1.3") == 0) return TLS1_3_VERSION;
  die("reading the version (1.2 or 1.3)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: tls_loop handshakes CA CHAIN GROUP VERSION COUNT THREADS [resume]\n"
                 "       tls_loop bulk CA CHAIN GROUP VERSION CHUNK TOTAL\n");
    return 2;
  }
  Setup setup{argv[2], argv[3], argv[4], parse_version(argv[5])};
  double figure;
  if (std::strcmp(argv[1], "bulk") == 0) {
    figure = bulk_mb_per_second(setup, std::strtoul(argv[6], nullptr, 10), std::strtoul(argv[7], nullptr, 10));
  } else {
    bool resume = argc > 8 && std::strcmp(argv[8], "resume") == 0;
    figure = handshakes_per_second(setup, std::strtol(argv[6], nullptr, 10), std::atoi(argv[7]), resume);
  }
  std::printf("%.1f\n", figure);
  return 0;
}
