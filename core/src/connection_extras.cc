#include "connection_extras.h"

#include <algorithm>

#include <openssl/ssl.h>

#include "alloc_failure.h"
#include "error.h"

namespace velk {

std::optional<std::vector<uint8_t>> tls_unique(const Connection& conn) {
  if (conn.state() != Connection::State::Complete) return std::nullopt;
  // A Finished message is at most 64 bytes (SHA-512 sized verify data in
  // any suite BoringSSL has; 12 bytes in practice for TLS 1.2).
  std::vector<uint8_t> out(64);
  size_t len = 0;
  if (SSL_get_tls_unique(conn.handle(), out.data(), &len, out.size()) != 1 || len == 0) return std::nullopt;
  out.resize(len);
  return out;
}

Status accept_renegotiation(Connection& conn) {
  if (conn.is_server()) return CoreError::usage("only client connections follow a renegotiation");
  SSL_set_renegotiate_mode(conn.handle(), ssl_renegotiate_freely);
  return Ok{};
}

Result<std::optional<std::vector<uint8_t>>> peer_leaf_der(const Connection& conn) {
  bssl::UniquePtr<X509> cert = conn.peer_certificate();
  if (!cert) return std::optional<std::vector<uint8_t>>();
  const int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return error_from_queue("i2d_X509 (length)");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  const int written = i2d_X509(cert.get(), &p);
  if (written <= 0) return error_from_queue("i2d_X509 (write)");
  der.resize(static_cast<size_t>(std::min(len, written)));
  return std::optional<std::vector<uint8_t>>(std::move(der));
}

Status flush_held_back(Connection& conn) {
  if (conn.state() != Connection::State::Complete) return Ok{};
  // A zero-byte write seals no record of its own; it only flushes.
  const int ret = SSL_write(conn.handle(), "", 0);
  rethrow_allocation_failure();
  if (ret < 0) return classify_ssl_error(conn.handle(), ret);
  return Ok{};
}

}  // namespace velk
