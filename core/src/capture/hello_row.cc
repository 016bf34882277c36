#include "capture/hello_row.h"

#include <arpa/inet.h>

#include <cstdio>

#include "capture/hello.h"
#include "fingerprint/capture.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/ja4.h"

namespace velk::capture {

std::string record_framed(const std::string& message) {
  const char header[5] = {0x16, 0x03, 0x01, static_cast<char>(message.size() >> 8),
                          static_cast<char>(message.size() & 0xFF)};
  std::string out;
  out.reserve(sizeof(header) + message.size());
  out.append(header, sizeof(header));
  out.append(message);
  return out;
}

Result<HelloRow> describe_hello(const std::string& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
  auto hello = parse_hello_bytes(bytes, record.size());
  if (!hello) return hello.take_error();
  // The record's rules read the same bytes through the record parser, which
  // wants the record framing.
  std::string framed;
  const std::string* as_record = &record;
  if (!record.empty() && record.front() != '\x16') {
    if (record.size() > 0xFFFF) return CoreError::usage("ClientHello larger than one record");
    framed = record_framed(record);
    as_record = &framed;
  }
  auto fp = parse_client_hello(reinterpret_cast<const uint8_t*>(as_record->data()), as_record->size());
  if (!fp) return fp.take_error();

  HelloRow row;
  const HelloInfo& h = hello.value();
  row.sni = h.server_name;
  row.alpn = h.alpn;
  row.ja3 = ja3_text(h);
  row.ja3_hash = md5_hex(row.ja3);
  Ja4Pair pair = ja4_published(h);
  row.ja4 = std::move(pair.hashed);
  row.ja4_r = std::move(pair.raw);
  row.ja3_record = ja3_string(fp.value());
  row.ja4_record = ja4(fp.value());
  row.raw = *as_record;
  return row;
}

Result<HelloRow> describe_found(const FoundHello& found) {
  auto row = describe_hello(found.records);
  if (!row) return row;
  HelloRow& r = row.value();
  r.time = found.time;
  r.src = endpoint_text(found.where.family, found.where.src, found.where.sport);
  r.dst = endpoint_text(found.where.family, found.where.dst, found.where.dport);
  return row;
}

std::string endpoint_text(uint8_t family, const uint8_t* address, uint16_t port) {
  char text[INET6_ADDRSTRLEN + 16] = {};
  char address_text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 6 ? AF_INET6 : AF_INET, address, address_text, sizeof(address_text));
  std::snprintf(text, sizeof(text), family == 6 ? "[%s]:%u" : "%s:%u", address_text, static_cast<unsigned>(port));
  return text;
}

}  // namespace velk::capture
