// One row of `velk inspect`: what is known of one ClientHello and where it
// was seen.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/flow_table.h"
#include "result.h"

namespace velk::capture {

struct HelloRow {
  Timestamp time;
  std::string src;  // "10.0.0.1:443", "[::1]:443"; empty for a raw file
  std::string dst;
  std::optional<std::string> sni;
  std::vector<std::string> alpn;
  std::string ja3;  // the published JA3 and its MD5
  std::string ja3_hash;
  std::string ja4;  // the published JA4 and its raw form
  std::string ja4_r;
  std::string ja3_record;  // the fingerprint record's own JA3 and JA4 rules
  std::string ja4_record;
  std::string raw;  // one TLS record holding the hello
};

// |message| (at most 65535 bytes) in one TLS handshake record.
std::string record_framed(const std::string& message);

// Rows of hellos. Captures repeat the same few client shapes many times: the
// fingerprint strings (and their hashes, most of the cost) are kept per
// shape, a bounded cache keyed by every field they are made from.
class Describer {
 public:
  // The row of a hello given as one TLS record (or the bare message).
  Result<HelloRow> describe(const std::string& record);
  // The row of a hello found in a capture.
  Result<HelloRow> describe(const FoundHello& found);

 private:
  struct Strings {
    std::string ja3, ja3_hash, ja4, ja4_r, ja3_record, ja4_record;
  };
  static constexpr size_t kMaxShapes = 4096;
  std::unordered_map<std::string, Strings> shapes_;
  std::string key_;
};

// The row of one hello, without a cache.
Result<HelloRow> describe_hello(const std::string& record);

// "10.0.0.1:443" or "[::1]:443".
std::string endpoint_text(uint8_t family, const uint8_t* address, uint16_t port);

}  // namespace velk::capture
