// A certificate reduced to the texts that Python's getpeercert() shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/base.h>

namespace velk {

struct CertSummary {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  std::string serial;
  std::string not_before;
  std::string not_after;
  Pairs subject;  // one (attribute, value) per name entry, in order
  Pairs issuer;
  Pairs alt_names;  // (type, value), e.g. ("DNS", "example.test")
  int64_t version = 0;
};

CertSummary summarize_certificate(const X509* cert);
// Empty or undecodable bytes give nothing; bytes after the certificate are
// ignored.
std::optional<CertSummary> summarize_certificate_der(std::string_view der);

}  // namespace velk
