// Server-side ClientHello capture: every server connection keeps the
// ClientHello its peer sent, re-framed as one handshake record.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/ssl.h>

namespace velk {

// Bodies above this are not captured, so the record length (body + 4) always
// fits its 16-bit field.
inline constexpr size_t kMaxCapturedBody = 65531;

class ClientHelloSlot {
 public:
  void store(std::vector<uint8_t> record);
  std::optional<std::vector<uint8_t>> copy() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<uint8_t>> record_;
};

// Attaches a new empty slot to a server handle.
bool attach_capture_slot(SSL* ssl);
// Detaches and frees the handle's slot; nothing without one.
void release_capture_slot(SSL* ssl);
// A copy of the captured record, if any.
std::optional<std::vector<uint8_t>> captured_client_hello(const SSL* ssl);

// The select-certificate callback of every server SSL_CTX.
ssl_select_cert_result_t capture_client_hello(const SSL_CLIENT_HELLO* client_hello);

// The 9-byte record and handshake headers around |body|.
std::vector<uint8_t> frame_client_hello(const uint8_t* body, size_t len);

}  // namespace velk
