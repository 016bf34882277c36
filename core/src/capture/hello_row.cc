/*
 * Turns one captured ClientHello into a HelloRow. describe reads the bytes twice:
 * parse_hello_bytes gives the HelloInfo behind the published JA3 and JA4, and parse_client_hello
 * reads the same hello in record framing for the record's own ja3_string and ja4 rules. The six
 * fingerprint strings are cached per Describer in shapes_, keyed by the shape_key encoding that is
 * rebuilt into key_ on each call. The FoundHello overload adds time and endpoints through
 * endpoint_text, and describe_hello uses one throwaway Describer.
 */
#include "capture/hello_row.h"

#include <arpa/inet.h>

#include <cstdio>

#include "capture/hello.h"
#include "fingerprint/capture.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/ja4.h"

namespace velk::capture {

// Prefixes a handshake record header: content type 0x16, version bytes 03 01, then the message
// length big-endian, so a 300-byte message gets length bytes 01 2C. Only the low 16 bits of the
// size survive, which is why describe refuses anything over 0xFFFF before calling this.
std::string record_framed(const std::string& message) {
  const char header[5] = {0x16, 0x03, 0x01, static_cast<char>(message.size() >> 8),
                          static_cast<char>(message.size() & 0xFF)};
  std::string out;
  out.reserve(sizeof(header) + message.size());
  out.append(header, sizeof(header));
  out.append(message);
  return out;
}

namespace {

// Writes the element count, then each value, all as big-endian 16-bit; {0x1301, 0x1302} becomes 00
// 02 13 01 13 02. The count prefix keeps values from sliding between neighbouring lists in the
// key.
void put_list(std::string& key, const std::vector<uint16_t>& values) {
  key.push_back(static_cast<char>(values.size() >> 8));
  key.push_back(static_cast<char>(values.size()));
  for (uint16_t v : values) {
    key.push_back(static_cast<char>(v >> 8));
    key.push_back(static_cast<char>(v));
  }
}

// Every field the fingerprint strings are made from, length-prefixed.
void shape_key(const HelloInfo& h, std::string& key) {
  key.clear();
  key.push_back(static_cast<char>(h.legacy_version >> 8));
  key.push_back(static_cast<char>(h.legacy_version));
  put_list(key, h.ciphers);
  put_list(key, h.extensions);
  put_list(key, h.groups);
  put_list(key, h.supported_versions);
  put_list(key, h.signature_algorithms);
  key.push_back(static_cast<char>(h.point_formats.size()));
  key.append(h.point_formats.begin(), h.point_formats.end());
  key.push_back(static_cast<char>(h.alpn_first.size()));
  key += h.alpn_first;
  key.push_back(static_cast<char>(h.alpn.size()));
  for (const std::string& value : h.alpn) {
    key.push_back(static_cast<char>(value.size()));
    key += value;
  }
}

}  // namespace

Result<HelloRow> Describer::describe(const std::string& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  auto hello = parse_hello_bytes(bytes, record.size());
  if (!hello) return hello.take_error();
  // The record's rules read the same bytes through the record parser, which
  // wants the record framing; it runs for every hello, so that a hello it
  // refuses is refused whatever came before.
  std::string framed;
  const std::string* as_record = &record;
  // A record starting with 0x16 is used as given; anything else is taken as the bare message and
  // wrapped, and row.raw keeps whichever form went to the record parser.
  if (!record.empty() && record.front() != '\x16') {
    if (record.size() > 0xFFFF) return CoreError::usage("ClientHello larger than one record");
    framed = record_framed(record);
    as_record = &framed;
  }
  auto fp = parse_client_hello(reinterpret_cast<const uint8_t*>(as_record->data()), as_record->size());
  if (!fp) return fp.take_error();

  const HelloInfo& h = hello.value();
  shape_key(h, key_);
  auto it = shapes_.find(key_);
  if (it == shapes_.end()) {
    // When full, the whole cache is dropped rather than one entry, so it never holds more than
    // kMaxShapes shapes; rows already returned keep their own copies of the strings.
    if (shapes_.size() >= kMaxShapes) shapes_.clear();
    Strings made;
    made.ja3 = ja3_text(h);
    made.ja3_hash = md5_hex(made.ja3);
    Ja4Pair pair = ja4_published(h);
    made.ja4 = std::move(pair.hashed);
    made.ja4_r = std::move(pair.raw);
    made.ja3_record = ja3_string(fp.value());
    made.ja4_record = ja4(fp.value());
    it = shapes_.emplace(key_, std::move(made)).first;
  }
  HelloRow row;
  // The server name is not part of the key, so it comes from this hello rather than from the
  // cached shape.
  row.sni = h.server_name;
  row.alpn = h.alpn;
  row.ja3 = it->second.ja3;
  row.ja3_hash = it->second.ja3_hash;
  row.ja4 = it->second.ja4;
  row.ja4_r = it->second.ja4_r;
  row.ja3_record = it->second.ja3_record;
  row.ja4_record = it->second.ja4_record;
  row.raw = *as_record;
  return row;
}

Result<HelloRow> Describer::describe(const FoundHello& found) {
  auto row = describe(found.records);
  if (!row) return row;
  HelloRow& r = row.value();
  r.time = found.time;
  r.src = endpoint_text(found.where.family, found.where.src, found.where.sport);
  r.dst = endpoint_text(found.where.family, found.where.dst, found.where.dport);
  return row;
}

Result<HelloRow> describe_hello(const std::string& record) {
  Describer describer;
  return describer.describe(record);
}

std::string endpoint_text(uint8_t family, const uint8_t* address, uint16_t port) {
  char text[INET6_ADDRSTRLEN + 16] = {};
  char address_text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 6 ? AF_INET6 : AF_INET, address, address_text, sizeof(address_text));
  std::snprintf(text, sizeof(text), family == 6 ? "[%s]:%u" : "%s:%u", address_text, static_cast<unsigned>(port));
  return text;
}

}  // namespace velk::capture
