// What a captured ClientHello says, read from the handshake message itself:
// the fields the published JA3 and JA4 take (legacy version, point formats,
// supported_versions, the server name's presence, the ALPN bytes), which the
// fingerprint record does not keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace velk::capture {

struct HelloInfo {
  uint16_t legacy_version = 0;
  std::vector<uint16_t> ciphers;     // in order, GREASE left out
  std::vector<uint16_t> extensions;  // in order, GREASE left out
  std::vector<uint16_t> groups;      // supported_groups, GREASE left out
  std::vector<uint8_t> point_formats;
  std::vector<uint16_t> supported_versions;  // GREASE left out
  std::vector<uint16_t> signature_algorithms;
  std::optional<std::string> server_name;  // the first host_name, non-ASCII bytes as U+FFFD
  std::vector<std::string> alpn;           // every ALPN value, invalid UTF-8 as U+FFFD
  std::string alpn_first;                  // the first ALPN value's bytes
};

// Parses a bare ClientHello handshake message (type, 24-bit length, body).
Result<HelloInfo> parse_hello_message(const uint8_t* data, size_t len);

// The same for one TLS handshake record holding a whole ClientHello, or for
// the bare message.
Result<HelloInfo> parse_hello_bytes(const uint8_t* data, size_t len);

// "771,4865-4866,0-23-65281,29-23-24,0": the published JA3 (legacy version
// and point formats of the hello itself), and its MD5 in hex.
std::string ja3_text(const HelloInfo& hello);
std::string md5_hex(const std::string& text);

// The published JA4 (FoxIO, TLS over TCP) and its raw form.
struct Ja4Pair {
  std::string hashed;
  std::string raw;
};
Ja4Pair ja4_published(const HelloInfo& hello);

}  // namespace velk::capture
