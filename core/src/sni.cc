/*
 * Runs the binding's server-name callback for the SSL_CTX the handshake is currently on, found
 * through the SNI registry, and turns its decision into BoringSSL's servername result;
 * swap_context moves the connection to another context on the callback's request.
 */
#include "sni.h"

#include <new>
#include <string_view>

#include <openssl/ssl.h>

#include "alloc_failure.h"
#include "connection.h"
#include "context.h"
#include "error.h"
#include "registry.h"

namespace velk {

void swap_context(SSL* ssl, const Context& context) {
  if (Connection* conn = Connection::from_handle(ssl)) conn->switch_context(context);
}

int servername_callback(SSL* ssl, int* alert, void*) {
  if (ssl == nullptr) return SSL_TLSEXT_ERR_OK;
  const SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  // With no context or no registered callback, the handshake is accepted without a call.
  auto callback = ctx ? sni_registry().get(ctx) : nullptr;
  if (!callback) return SSL_TLSEXT_ERR_OK;

  SniDecision decision = SniDecision::accept();
  try {
    std::optional<std::string> name;
    if (const char* raw = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      const std::string_view bytes(raw);
      // A name that is not valid UTF-8 reaches the callback as absent rather than failing the
      // handshake.
      if (is_valid_utf8(bytes)) name.emplace(bytes);
    }
    decision = callback->call(ssl, name);
  } catch (const std::bad_alloc&) {
    note_allocation_failure();
    // Running out of memory while copying the name or inside the callback aborts with an
    // internal_error alert.
    decision = SniDecision::abort_with(SSL_AD_INTERNAL_ERROR);
  }
  if (!decision.abort) return SSL_TLSEXT_ERR_OK;
  if (alert != nullptr) *alert = decision.alert;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace velk
