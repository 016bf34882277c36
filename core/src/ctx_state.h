// State shared by everything that uses one client SSL_CTX: the contexts on it
// (a context and those derived from it for ECH) and their connections.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <cstdint>

namespace velk {

struct SharedCtxState {
  // Fingerprint application writes two settings of the shared SSL_CTX (the
  // GREASE switch and the certificate-compression list) that every client
  // handshake of that SSL_CTX reads. Handshake steps hold this shared; those
  // writes hold it exclusively.
  std::shared_mutex handshake_gate;

  // What application has written so far, so that a connection whose record
  // changes nothing needs no exclusive section. Guarded by |written_mu|.
  std::mutex written_mu;
  std::optional<bool> grease_written;
  std::vector<uint16_t> compression_registered;
};

}  // namespace velk
