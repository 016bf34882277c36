// State shared by everything that uses one SSL_CTX: the contexts on it (a
// context and those derived from it for ECH) and their connections.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ctx_gate.h"
#include "session_identity.h"

namespace velk {

struct SharedCtxState {
  CtxGate gate;
  // What the SSL_CTX's trust store was loaded with (session_identity.h).
  TrustDigest trust;

  // What fingerprint application has written into the SSL_CTX so far (the
  // GREASE switch and the certificate-compression list), so that a
  // connection whose record changes nothing needs no exclusive section.
  // Guarded by |written_mu|.
  std::mutex written_mu;
  std::optional<bool> grease_written;
  std::vector<uint16_t> compression_registered;
};

}  // namespace velk
