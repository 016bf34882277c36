// A server connection fed arbitrary bytes as its incoming stream: every
// outcome must be an error value or a finished handshake, never a crash,
// leak or undefined behaviour. Seeded with real ClientHello records.
#include "fuzz_tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto ctx = velk::fuzz::server_context();
  auto server = velk::fuzz::wrap(*ctx, true);
  if (!server.in->write(std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  server.in->write_eof();
  velk::fuzz::drive(server);
  (void)server.conn->captured_client_hello();
  return 0;
}
