// Helpers for tests that drive BoringSSL directly: keys and certificates made
// at test time, in-memory handshakes, and raw ClientHello capture.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace velk::test {

bssl::UniquePtr<EVP_PKEY> make_p256_key();
// A self-signed certificate for |key| with subjectAltName DNS:|dns_name|.
bssl::UniquePtr<X509> make_self_signed(EVP_PKEY* key, const std::string& dns_name);
std::string to_pem(X509* cert);
std::string to_pem(EVP_PKEY* key);

// A TLS server context with a fresh self-signed P-256 certificate for
// "localhost".
bssl::UniquePtr<SSL_CTX> make_server_ctx();
// A TLS client context that does not verify the peer.
bssl::UniquePtr<SSL_CTX> make_client_ctx();

// Writes the first flight of a client handle made on |ctx| (after
// |configure|) and returns the bytes, normally one ClientHello record.
std::vector<uint8_t> client_hello_bytes(SSL_CTX* ctx, const std::function<void(SSL*)>& configure = {});

// Returns the body of the first extension of |type| in a ClientHello record.
std::optional<std::vector<uint8_t>> find_extension(const std::vector<uint8_t>& record, uint16_t type);

// A client and a server handle joined by memory BIOs that the test moves
// bytes between, so that it can read or change them in flight.
struct MemoryPair {
  bssl::UniquePtr<SSL> client;
  bssl::UniquePtr<SSL> server;
  BIO* client_in;   // bytes for the client to read
  BIO* client_out;  // bytes the client wrote
  BIO* server_in;
  BIO* server_out;
};
MemoryPair make_memory_pair(SSL_CTX* client_ctx, SSL_CTX* server_ctx);

// The description of the last plaintext fatal alert record in |bytes|, or -1.
int last_fatal_alert(const std::vector<uint8_t>& bytes);

// Drains a memory BIO.
std::vector<uint8_t> drain(BIO* bio);
void feed(BIO* bio, const std::vector<uint8_t>& bytes);

// Runs both handshakes to completion, passing each flight through |tamper|
// (which may change the bytes; |to_client| tells the direction). Returns true
// when both sides finished.
bool run_handshake(MemoryPair& pair, const std::function<void(std::vector<uint8_t>&, bool to_client)>& tamper = {});

}  // namespace velk::test
