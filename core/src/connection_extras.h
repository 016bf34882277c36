// What the velk package's ssl facade needs of a connection beyond the
// extension's own surface: RFC 5929 channel binding, renegotiation
// requested by a TLS 1.2 server, and sending what BoringSSL holds back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "connection.h"
#include "result.h"

namespace velk {

// The tls-unique channel binding (RFC 5929): the first Finished message of
// the connection's latest handshake. Defined for TLS 1.2 only; TLS 1.3 has
// none (RFC 9266), so a TLS 1.3 connection, or one whose handshake is not
// complete, gives none.
std::optional<std::vector<uint8_t>> tls_unique(const Connection& conn);

// Lets a client connection follow every renegotiation its TLS 1.2 server
// asks for, as browsers do; the renegotiation's ClientHello is built from
// the same settings, so it keeps the connection's shape. Servers never
// renegotiate: a server connection is a usage error.
Status accept_renegotiation(Connection& conn);

// The peer's leaf certificate as DER: SSL_get_peer_cert_chain leaves it
// out on servers. None when the peer sent no certificate.
Result<std::optional<std::vector<uint8_t>>> peer_leaf_der(const Connection& conn);

// Seals into the outgoing pipe what BoringSSL keeps for the application's
// next write: a TLS 1.3 server's NewSessionTickets (and a KeyUpdate
// acknowledgment). OpenSSL sends the tickets with the handshake's end; held
// back, a server that only reads never gives its client one, and a client
// that reads and writes from two threads gets them in the middle of its
// writes. Nothing to do before the handshake is complete.
Status flush_held_back(Connection& conn);

}  // namespace velk
