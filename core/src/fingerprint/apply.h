// Writes a fingerprint record into a client connection's TLS handle before
// its first handshake step.
#pragma once

#include <openssl/ssl.h>

#include "ctx_state.h"
#include "fingerprint/fingerprint.h"
#include "result.h"

namespace velk {

// Applies |fp| to |ssl| in the fixed step order. Steps that change the shared
// SSL_CTX are serialised with its handshakes through |shared| (may be null
// when nothing else uses the SSL_CTX).
Status apply_fingerprint(const Fingerprint& fp, SSL* ssl, SharedCtxState* shared);

}  // namespace velk
