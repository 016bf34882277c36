// A first-in-first-out byte pipe as a BoringSSL BIO. Unlike BIO_s_mem, whose
// every read moves the rest of the buffer to the front, reads here never move
// buffered bytes, so draining a large buffer in record-sized pieces stays
// linear. An empty pipe asks for a retry (the TLS layer reports WantRead),
// never EOF.
#pragma once

#include <openssl/bio.h>

namespace velk {

// A new pipe BIO (one reference), or null when BoringSSL cannot allocate it.
BIO* new_pipe_bio();

}  // namespace velk
