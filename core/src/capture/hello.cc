/*
 * Parses a ClientHello, given either as a bare handshake message or as one TLS record around it,
 * into a HelloInfo by reading every length-prefixed field through ByteCursor and dropping GREASE
 * values. A failed read leaves the error text empty, so finish reports it as a truncated hello.
 * The parsed fields are then rendered as JA3 text and as JA4 strings: a prefix of version, SNI
 * flag, counts and ALPN characters, followed by sorted cipher and extension lists, both hashed and
 * raw.
 */
#include "capture/hello.h"

#include <algorithm>
#include <string_view>

#include <openssl/md5.h>
#include <openssl/sha.h>

#include "byte_cursor.h"
#include "error.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/hex.h"

namespace velk::capture {
namespace {

// The extension types whose bodies read_extension parses; every other non-GREASE type is only
// recorded in the extension list.
enum : uint16_t {
  kExtServerName = 0,
  kExtSupportedGroups = 10,
  kExtPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSupportedVersions = 43,
};

// Appends each non-GREASE 16-bit value of |list|.
bool read_u16_values(ByteCursor list, std::vector<uint16_t>& out, const char* label) {
  // Each value takes two bytes; an odd trailing byte makes read_u16 fail, and so does the whole
  // list.
  out.reserve(out.size() + list.remaining() / 2);
  while (!list.empty()) {
    uint16_t v;
    if (!list.read_u16(v, label)) return false;
    if (!is_grease(v)) out.push_back(v);
  }
  return true;
}

bool read_u16_list(ByteCursor body, std::vector<uint16_t>& out, const char* label) {
  uint16_t len;
  ByteCursor list;
  // Only the length-prefixed list is read; any bytes after it in |body| are ignored.
  return body.read_u16(len, label) && body.read_bytes(len, list, label) && read_u16_values(list, out, label);
}

std::string_view as_text(const ByteCursor& c) {
  return std::string_view(reinterpret_cast<const char*>(c.data()), c.remaining());
}

// The server name as JA4 tools print it: ASCII kept, other bytes U+FFFD.
std::string ascii_or_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      // Each byte of 0x80 or above is replaced on its own, so a two-byte UTF-8 character becomes
      // six bytes.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

bool read_server_name(ByteCursor body, HelloInfo& hello) {
  uint16_t list_len;
  ByteCursor list;
  if (!body.read_u16(list_len, "server_name list length") || !body.read_bytes(list_len, list, "server_name list")) {
    return false;
  }
  // Only the first name of type 0 is kept; once a name is held, a repeated server_name extension
  // has only its list length checked.
  while (!list.empty() && !hello.server_name) {
    uint8_t type;
    uint16_t name_len;
    ByteCursor name;
    if (!list.read_u8(type, "server_name type") || !list.read_u16(name_len, "server_name length") ||
        !list.read_bytes(name_len, name, "server_name")) {
      return false;
    }
    if (type == 0) hello.server_name = ascii_or_replacement(as_text(name));
  }
  return true;
}

bool read_alpn(ByteCursor body, HelloInfo& hello) {
  uint16_t list_len;
  ByteCursor list;
  if (!body.read_u16(list_len, "alpn length") || !body.read_bytes(list_len, list, "alpn list")) return false;
  bool first = true;
  while (!list.empty()) {
    uint8_t proto_len;
    ByteCursor proto;
    if (!list.read_u8(proto_len, "alpn proto length") || !list.read_bytes(proto_len, proto, "alpn proto")) {
      return false;
    }
    // The first protocol keeps its raw bytes for the JA4 ALPN characters, while the list stores
    // utf8_lossy's text of each.
    if (first) hello.alpn_first.assign(as_text(proto));
    first = false;
    hello.alpn.push_back(utf8_lossy(as_text(proto)));
  }
  return true;
}

bool read_extension(uint16_t type, ByteCursor body, HelloInfo& hello) {
  switch (type) {
    case kExtServerName:
      return read_server_name(body, hello);
    case kExtSupportedGroups:
      return read_u16_list(body, hello.groups, "supported_groups");
    case kExtPointFormats: {
      uint8_t len;
      ByteCursor list;
      if (!body.read_u8(len, "ec_point_formats length") || !body.read_bytes(len, list, "ec_point_formats")) {
        return false;
      }
      while (!list.empty()) {
        uint8_t v;
        if (!list.read_u8(v, "ec_point_format")) return false;
        hello.point_formats.push_back(v);
      }
      return true;
    }
    case kExtSignatureAlgorithms:
      return read_u16_list(body, hello.signature_algorithms, "signature_algorithms");
    case kExtAlpn:
      return read_alpn(body, hello);
    case kExtSupportedVersions: {
      uint8_t len;
      ByteCursor list;
      return body.read_u8(len, "supported_versions length") && body.read_bytes(len, list, "supported_versions") &&
             read_u16_values(list, hello.supported_versions, "supported_versions");
    }
    // Unknown extensions are accepted without looking inside; parse_message has already recorded
    // their type.
    default:
      return true;
  }
}

bool parse_message(ByteCursor input, HelloInfo& hello, std::string& error) {
  uint8_t type;
  uint32_t len;
  ByteCursor body;
  if (!input.read_u8(type, "handshake type")) return false;
  if (type != 0x01) {
    error = "not a ClientHello";
    return false;
  }
  if (!input.read_u24(len, "handshake length") || !input.read_bytes(len, body, "handshake body")) return false;

  uint8_t session_len, compression_len;
  uint16_t cipher_len;
  ByteCursor ciphers;
  // Fields are read in wire order; the random, session ID and compression methods are skipped, not
  // kept.
  if (!body.read_u16(hello.legacy_version, "client_version") || !body.skip(32, "random") ||
      !body.read_u8(session_len, "session_id length") || !body.skip(session_len, "session_id") ||
      !body.read_u16(cipher_len, "cipher_suites length") || !body.read_bytes(cipher_len, ciphers, "cipher_suites") ||
      !read_u16_values(ciphers, hello.ciphers, "cipher_suites") ||
      !body.read_u8(compression_len, "compression_methods length") ||
      !body.skip(compression_len, "compression_methods")) {
    return false;
  }
  // A hello with no extensions block parses, leaving every extension list empty.
  if (body.empty()) return true;
  uint16_t extensions_len;
  ByteCursor extensions;
  if (!body.read_u16(extensions_len, "extensions length") ||
      !body.read_bytes(extensions_len, extensions, "extensions block")) {
    return false;
  }
  while (!extensions.empty()) {
    uint16_t ext_type, ext_len;
    ByteCursor ext_body;
    if (!extensions.read_u16(ext_type, "extension type") || !extensions.read_u16(ext_len, "extension length") ||
        !extensions.read_bytes(ext_len, ext_body, "extension body")) {
      return false;
    }
    // GREASE extensions are neither recorded nor parsed.
    if (is_grease(ext_type)) continue;
    // Recorded before its body is parsed; a body that fails to parse fails the whole hello.
    hello.extensions.push_back(ext_type);
    if (!read_extension(ext_type, ext_body, hello)) return false;
  }
  return true;
}

Result<HelloInfo> finish(ByteCursor input) {
  HelloInfo hello;
  std::string error;
  if (!parse_message(input, hello, error)) {
    // An empty error means a read ran past the end of the input.
    return CoreError::usage(error.empty() ? "truncated ClientHello" : error);
  }
  return hello;
}

void append_decimal_list(std::string& out, const std::vector<uint16_t>& values) {
  for (size_t i = 0; i < values.size(); i++) {
    if (i != 0) out.push_back('-');
    out += std::to_string(values[i]);
  }
}

void append_hex_list(std::string& out, const std::vector<uint16_t>& values) {
  for (size_t i = 0; i < values.size(); i++) {
    if (i != 0) out.push_back(',');
    const uint8_t bytes[2] = {static_cast<uint8_t>(values[i] >> 8), static_cast<uint8_t>(values[i])};
    append_hex(out, bytes, 2);
  }
}

// Unknown versions, including anything GREASE-like that got through, print as "00".
const char* version_text(uint16_t version) {
  switch (version) {
    case 0x0304:
      return "13";
    case 0x0303:
      return "12";
    case 0x0302:
      return "11";
    case 0x0301:
      return "10";
    case 0x0300:
      return "s3";
    case 0x0002:
      return "s2";
    case 0xFEFF:
      return "d1";
    case 0xFEFD:
      return "d2";
    case 0xFEFC:
      return "d3";
    default:
      return "00";
  }
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The two ALPN characters: first and last character of the first value, or
// the first and last hex digits of its bytes when either is not alphanumeric.
void append_alpn_chars(std::string& out, const std::string& value) {
  if (value.empty()) {
    out += "00";
    return;
  }
  const auto first = static_cast<unsigned char>(value.front());
  const auto last = static_cast<unsigned char>(value.back());
  if (is_alnum(first) && is_alnum(last)) {
    out.push_back(static_cast<char>(first));
    out.push_back(static_cast<char>(last));
    return;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  // Hex fallback uses the high nibble of the first byte and the low nibble of the last: "\x02h"
  // gives first 0x02 and last 0x68, so "08".
  out.push_back(kDigits[first >> 4]);
  out.push_back(kDigits[last & 0x0F]);
}

void append_count(std::string& out, size_t n) {
  // Two digits, capped at 99: 5 gives "05" and 120 gives "99".
  n = std::min<size_t>(n, 99);
  out.push_back(static_cast<char>('0' + n / 10));
  out.push_back(static_cast<char>('0' + n % 10));
}

std::string hash12(const std::string& text) {
  // An empty list hashes to twelve zeros, not to the SHA-256 of nothing.
  if (text.empty()) return "000000000000";
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  // Twelve hex characters, from the first six digest bytes.
  return hex_lower(digest, 6);
}

}  // namespace

Result<HelloInfo> parse_hello_message(const uint8_t* data, size_t len) {
  Truncation trunc;
  return finish(ByteCursor(data, len, &trunc));
}

Result<HelloInfo> parse_hello_bytes(const uint8_t* data, size_t len) {
  Truncation trunc;
  ByteCursor input(data, len, &trunc);
  uint8_t first;
  if (!input.read_u8(first, "record type")) return CoreError::usage("empty ClientHello");
  // Anything not starting with the handshake record type is parsed as a bare message from its
  // first byte.
  if (first != 0x16) return parse_hello_message(data, len);
  uint16_t record_len;
  ByteCursor record;
  if (!input.skip(2, "record version") || !input.read_u16(record_len, "record length") ||
      !input.read_bytes(record_len, record, "record body")) {
    return CoreError::usage("truncated ClientHello");
  }
  // Only the first record's body is parsed, so a hello split over several records fails as
  // truncated.
  return finish(record);
}

std::string ja3_text(const HelloInfo& hello) {
  std::string out;
  // A rough size: about six characters per listed number plus the fixed fields.
  out.reserve(16 + 6 * (hello.ciphers.size() + hello.extensions.size() + hello.groups.size()));
  // The legacy version is printed in decimal, so 0x0303 becomes "771".
  out += std::to_string(hello.legacy_version);
  out.push_back(',');
  append_decimal_list(out, hello.ciphers);
  out.push_back(',');
  append_decimal_list(out, hello.extensions);
  out.push_back(',');
  append_decimal_list(out, hello.groups);
  out.push_back(',');
  for (size_t i = 0; i < hello.point_formats.size(); i++) {
    if (i != 0) out.push_back('-');
    out += std::to_string(hello.point_formats[i]);
  }
  return out;
}

std::string md5_hex(const std::string& text) {
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return hex_lower(digest, sizeof(digest));
}

Ja4Pair ja4_published(const HelloInfo& hello) {
  uint16_t version = hello.legacy_version;
  // The highest supported_versions value overrides the legacy version; with {0x0304, 0x0303} the
  // prefix reads "13". GREASE entries were already dropped.
  if (!hello.supported_versions.empty()) {
    version = *std::max_element(hello.supported_versions.begin(), hello.supported_versions.end());
  }
  // The flag follows the presence of the extension, even when no host name of type 0 was found in
  // it.
  const bool has_sni =
      std::find(hello.extensions.begin(), hello.extensions.end(), kExtServerName) != hello.extensions.end();
  std::string prefix = "t";
  prefix += version_text(version);
  prefix.push_back(has_sni ? 'd' : 'i');
  // Both counts leave out GREASE but include SNI and ALPN.
  append_count(prefix, hello.ciphers.size());
  append_count(prefix, hello.extensions.size());
  append_alpn_chars(prefix, hello.alpn_first);

  std::vector<uint16_t> sorted = hello.ciphers;
  std::sort(sorted.begin(), sorted.end());
  std::string ciphers;
  append_hex_list(ciphers, sorted);

  sorted.clear();
  for (uint16_t e : hello.extensions) {
    // SNI and ALPN are counted in the prefix but left out of the sorted extension list.
    if (e != kExtServerName && e != kExtAlpn) sorted.push_back(e);
  }
  std::sort(sorted.begin(), sorted.end());
  const bool has_extensions = !sorted.empty();
  std::string extensions;
  append_hex_list(extensions, sorted);
  // Signature algorithms follow in their original order, not sorted.
  if (!hello.signature_algorithms.empty()) {
    extensions.push_back('_');
    append_hex_list(extensions, hello.signature_algorithms);
  }

  Ja4Pair out;
  // With no extension other than SNI and ALPN, the extension hash is twelve zeros even when
  // signature algorithms are present.
  out.hashed = prefix + "_" + hash12(ciphers) + "_" + (has_extensions ? hash12(extensions) : "000000000000");
  out.raw = prefix + "_" + ciphers + "_" + extensions;
  return out;
}

}  // namespace velk::capture
