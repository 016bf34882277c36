// A client connection that has sent its ClientHello, fed arbitrary bytes as
// the server's flights. Seeded with real server flights (TLS 1.3 and 1.2):
// run with VELK_WRITE_SEEDS=DIR to write them into DIR.
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_tls.h"
#include "session.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VELK_WRITE_SEEDS")) {
    int n = 0;
    for (const std::string& flight : velk::fuzz::real_server_flights()) {
      std::ofstream(std::string(dir) + "/server-flight-" + std::to_string(n++), std::ios::binary) << flight;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto ctx = velk::fuzz::client_context();
  auto client = velk::fuzz::wrap(*ctx, false);
  (void)client.conn->do_handshake();  // writes the ClientHello
  if (!client.in->write(std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  velk::fuzz::drive(client);
  (void)client.conn->session();
  (void)client.conn->peer_chain_der();
  return 0;
}
