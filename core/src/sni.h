// Server-name dispatch: a callback supplied by the binding decides, for each
// ClientHello, to accept, to switch the connection to another context first,
// or to abort with an alert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <openssl/base.h>

namespace velk {

struct SniDecision {
  bool abort = false;
  uint8_t alert = 0;

  static SniDecision accept() { return {}; }
  static SniDecision abort_with(uint8_t alert) { return {true, alert}; }
};

class SniCallback {
 public:
  virtual ~SniCallback() = default;
  // Called on the handshake's thread with the connection and its server
  // name (absent without SNI or when the name is not valid UTF-8). May be
  // called for several connections at once.
  virtual SniDecision call(SSL* ssl, const std::optional<std::string>& server_name) = 0;
};

class Context;

// Switches an in-flight handshake to |context|'s SSL_CTX. Only from inside an
// SniCallback, on the handshake's thread.
void swap_context(SSL* ssl, const Context& context);

// The callback installed on every server SSL_CTX.
int servername_callback(SSL* ssl, int* alert, void* arg);

}  // namespace velk
