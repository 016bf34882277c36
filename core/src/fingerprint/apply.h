// Writes a fingerprint record into a client connection's TLS handle before
// its first handshake step.
#pragma once

#include <openssl/ssl.h>

#include "ctx_state.h"
#include "fingerprint/fingerprint.h"
#include "result.h"

namespace velk {

// Applies |fp| to |ssl| in the fixed step order. The caller holds |held|,
// the shared hold of |shared|'s gate; the steps that change the SSL_CTX
// itself trade it for an exclusive hold while they write, when they have
// anything to change.
Status apply_fingerprint(const Fingerprint& fp, SSL* ssl, SharedCtxState& shared, CtxGate::Use& held);

}  // namespace velk
