// A first-in-first-out byte pipe as a BoringSSL BIO. Unlike BIO_s_mem, whose
// every read moves the rest of the buffer to the front, reads here never move
// buffered bytes, so draining a large buffer in record-sized pieces stays
// linear. An empty pipe asks for a retry (the TLS layer reports WantRead),
// never EOF.
#pragma once

#include <openssl/bio.h>

#include <cstddef>

namespace velk {

// A new pipe BIO (one reference), or null when BoringSSL cannot allocate it.
BIO* new_pipe_bio();

// What pipe_send did.
struct PipeSent {
  size_t left = 0;       // bytes the pipe still holds
  int error_number = 0;  // set when a send failed (not for a full socket)
};

// Sends what the pipe |bio| holds to the stream socket |fd| without
// waiting, straight from the pipe's memory: the bytes the socket takes
// leave the pipe, the ones a full socket refuses stay at its front, in
// order, for the next call. A |bio| that is no pipe sends nothing (EINVAL).
PipeSent pipe_send(BIO* bio, int fd);

}  // namespace velk
