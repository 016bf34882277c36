#include "fingerprint/capture.h"

#include <cstdio>
#include <string>

#include "byte_cursor.h"
#include "error.h"

namespace velk {
namespace {

enum : uint16_t {
  kExtSupportedGroups = 10,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtPadding = 21,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtKeyShare = 51,
  kExtAlpsOld = 17513,
  kExtAlpsNew = 17613,
  kExtEch = 0xFE0D,
};

// Appends each non-GREASE 16-bit value of |list| (an odd last byte ignored).
void append_u16_values(ByteCursor list, std::vector<uint16_t>& out) {
  out.reserve(out.size() + list.remaining() / 2);
  const uint8_t* p = list.data();
  for (size_t i = 0; i + 1 < list.remaining(); i += 2) {
    const auto v = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
    if (!is_grease(v)) {
      out.push_back(v);
    }
  }
}

// supported_groups and signature_algorithms: a 16-bit length and a list.
bool read_u16_list(ByteCursor& body, const char* length_label, const char* list_label, std::vector<uint16_t>& out) {
  uint16_t len;
  ByteCursor list;
  if (!body.read_u16(len, length_label) || !body.read_bytes(len, list, list_label)) {
    return false;
  }
  append_u16_values(list, out);
  return true;
}

// ALPN and ALPS: a 16-bit length, then length-prefixed protocol names.
bool read_protocol_list(ByteCursor& body, const char* length_label, const char* list_label, const char* proto_label,
                        std::vector<std::string>& out) {
  uint16_t len;
  ByteCursor list;
  if (!body.read_u16(len, length_label) || !body.read_bytes(len, list, list_label)) {
    return false;
  }
  while (!list.empty()) {
    uint8_t proto_len;
    ByteCursor proto;
    if (!list.read_u8(proto_len, proto_label) || !list.read_bytes(proto_len, proto, proto_label)) {
      return false;
    }
    out.push_back(utf8_lossy(std::string_view(reinterpret_cast<const char*>(proto.data()), proto.remaining())));
  }
  return true;
}

bool read_compress_certificate(ByteCursor& body, Fingerprint& fp) {
  uint8_t len;
  ByteCursor algs;
  if (!body.read_u8(len, "compress_certificate count") || !body.read_bytes(len, algs, "compress_certificate algs")) {
    return false;
  }
  const uint8_t* p = algs.data();
  for (size_t i = 0; i + 1 < algs.remaining(); i += 2) {
    const auto v = static_cast<uint16_t>(p[i] << 8 | p[i + 1]);
    if (v >= 1 && v <= 3) {
      fp.compress_certificate.push_back(static_cast<CertCompressionAlgorithm>(v));
    }
  }
  return true;
}

bool read_key_shares(ByteCursor& body, std::vector<uint16_t>& out) {
  uint16_t len;
  ByteCursor list;
  if (!body.read_u16(len, "key_share list length") || !body.read_bytes(len, list, "key_share list")) {
    return false;
  }
  out.reserve(out.size() + list.remaining() / 4);
  while (!list.empty()) {
    uint16_t group, key_len;
    if (!list.read_u16(group, "key_share group") || !list.read_u16(key_len, "key_share length") ||
        !list.skip(key_len, "key_share key")) {
      return false;
    }
    if (!is_grease(group)) {
      out.push_back(group);
    }
  }
  return true;
}

bool read_extension(uint16_t type, ByteCursor body, Fingerprint& fp) {
  switch (type) {
    case kExtSupportedGroups:
      return read_u16_list(body, "supported_groups length", "supported_groups", fp.supported_groups);
    case kExtSignatureAlgorithms:
      return read_u16_list(body, "signature_algorithms length", "signature_algorithms", fp.signature_algorithms);
    case kExtAlpn:
      return read_protocol_list(body, "alpn length", "alpn list", "alpn proto", fp.alpn);
    case kExtPadding:
      fp.padding = body.remaining();
      return true;
    case kExtCompressCertificate:
      return read_compress_certificate(body, fp);
    case kExtRecordSizeLimit: {
      uint16_t limit;
      if (!body.read_u16(limit, "record_size_limit")) return false;
      fp.record_size_limit = limit;
      return true;
    }
    case kExtKeyShare:
      return read_key_shares(body, fp.key_shares);
    case kExtAlpsOld:
    case kExtAlpsNew:
      // Both code points carry the same body; the record remembers which
      // one the hello used, so that shaping a capture sends it the same way.
      fp.alps_use_new_codepoint = type == kExtAlpsNew;
      return read_protocol_list(body, "alps length", "alps list", "alps proto", fp.alps);
    case kExtEch:
      fp.ech = EchMode::grease();
      return true;
    default:
      return true;
  }
}

bool read_extensions(ByteCursor block, Fingerprint& fp) {
  // Every extension takes at least four bytes: one allocation for the order.
  fp.extensions_order.reserve(block.remaining() / 4);
  bool saw_grease = false;
  while (!block.empty()) {
    uint16_t type, len;
    ByteCursor body;
    if (!block.read_u16(type, "extension type") || !block.read_u16(len, "extension length") ||
        !block.read_bytes(len, body, "extension body")) {
      return false;
    }
    if (is_grease(type)) {
      fp.extensions_order.push_back(kGreaseExtensionMarker);
      saw_grease = true;
      continue;
    }
    fp.extensions_order.push_back(type);
    if (!read_extension(type, body, fp)) {
      return false;
    }
  }
  if (saw_grease) {
    fp.grease = true;
  }
  return true;
}

std::string hex_byte_message(const char* prefix, uint8_t byte) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s0x%02x", prefix, byte);
  return buf;
}

std::string truncation_message(const Truncation& t) {
  return "truncated ClientHello: need " + std::to_string(t.need) + " more bytes for " + t.label + ", have " +
         std::to_string(t.have);
}

// The parse proper. Returns false with |error| set or with |trunc| filled.
bool parse(const uint8_t* data, size_t len, Fingerprint& fp, std::string& error, Truncation& trunc) {
  ByteCursor input(data, len, &trunc);

  // Record header.
  uint8_t record_type;
  if (!input.read_u8(record_type, "record type")) return false;
  if (record_type != 0x16) {
    error = hex_byte_message("expected TLS handshake record (0x16), got ", record_type);
    return false;
  }
  uint16_t record_len;
  ByteCursor record;
  if (!input.skip(2, "record version") || !input.read_u16(record_len, "record length") ||
      !input.read_bytes(record_len, record, "record body")) {
    return false;
  }

  // Handshake header.
  uint8_t handshake_type;
  if (!record.read_u8(handshake_type, "handshake type")) return false;
  if (handshake_type != 0x01) {
    error = hex_byte_message("expected ClientHello (0x01), got ", handshake_type);
    return false;
  }
  uint32_t handshake_len;
  ByteCursor hello;
  if (!record.read_u24(handshake_len, "handshake length") ||
      !record.read_bytes(handshake_len, hello, "handshake body")) {
    return false;
  }

  // ClientHello fields.
  uint8_t session_id_len, compression_len;
  uint16_t cipher_len;
  ByteCursor ciphers;
  if (!hello.skip(2, "client_version") || !hello.skip(32, "random") ||
      !hello.read_u8(session_id_len, "session_id length") || !hello.skip(session_id_len, "session_id") ||
      !hello.read_u16(cipher_len, "cipher_suites length") || !hello.read_bytes(cipher_len, ciphers, "cipher_suites")) {
    return false;
  }
  if (cipher_len % 2 != 0) {
    error = "cipher_suites length is not even";
    return false;
  }
  fp.grease = false;
  append_u16_values(ciphers, fp.cipher_suites);
  if (!hello.read_u8(compression_len, "compression_methods length") ||
      !hello.skip(compression_len, "compression_methods")) {
    return false;
  }
  if (hello.empty()) {
    return true;
  }

  uint16_t extensions_len;
  ByteCursor extensions;
  if (!hello.read_u16(extensions_len, "extensions length") ||
      !hello.read_bytes(extensions_len, extensions, "extensions block")) {
    return false;
  }
  return read_extensions(extensions, fp);
}

}  // namespace

Result<Fingerprint> parse_client_hello(const uint8_t* data, size_t len) {
  Fingerprint fp;
  std::string error;
  Truncation trunc;
  if (!parse(data, len, fp, error, trunc)) {
    return CoreError::usage(error.empty() ? truncation_message(trunc) : std::move(error));
  }
  return fp;
}

}  // namespace velk
