// Parses one captured ClientHello, framed as a TLS handshake record, back into
// a fingerprint record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fingerprint/fingerprint.h"
#include "result.h"

namespace velk {

// Strict single-pass parse. Failures are Usage errors whose text names the
// field that could not be read.
Result<Fingerprint> parse_client_hello(const uint8_t* data, size_t len);

}  // namespace velk
