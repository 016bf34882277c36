/*
 * Builds a CertSummary of an X.509 certificate from the X509 accessors: serial, validity times,
 * subject and issuer entries, subject alternative names and version. Texts printed by the library
 * go through printed, which collects them from a memory BIO. summarize_certificate_der parses DER
 * first and hands the result to summarize_certificate.
 */
#include "cert_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/mem.h>
#include <openssl/obj.h>
#include <openssl/x509.h>

#include <openssl/err.h>

#include "error.h"

namespace velk {
namespace {

// What a print function wrote into a memory BIO, trailing CR/LF removed.
template <typename Print>
std::string printed(Print print) {
  // A failure to create the BIO, to print, or to read the text back gives an empty string rather
  // than an error.
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !print(bio.get())) return "";
  const uint8_t* data;
  size_t len;
  if (!BIO_mem_contents(bio.get(), &data, &len)) return "";
  std::string_view text(reinterpret_cast<const char*>(data), len);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return utf8_lossy(text);
}

CertSummary::Pairs name_entries(const X509_NAME* name) {
  CertSummary::Pairs out;
  for (int i = 0; name && i < X509_NAME_entry_count(name); i++) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = entry ? X509_NAME_ENTRY_get_object(entry) : nullptr;
    const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    // Entries lacking an object or data are skipped, and a value that cannot be converted to UTF-8
    // is kept as an empty string.
    if (obj == nullptr || data == nullptr) continue;
    char attr[80];
    // With always_return_oid 0, a known attribute gets its short name and an unknown one its
    // dotted OID. n is the full length, so it is capped at the 79 characters the buffer holds
    // before its NUL.
    const int n = OBJ_obj2txt(attr, sizeof(attr), obj, /*always_return_oid=*/0);
    std::string attribute = n > 0 ? std::string(attr, std::min<size_t>(static_cast<size_t>(n), 79)) : "";
    std::string value;
    uint8_t* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0 && utf8 != nullptr) value = utf8_lossy(std::string_view(reinterpret_cast<char*>(utf8), len));
    OPENSSL_free(utf8);
    out.emplace_back(utf8_lossy(attribute), std::move(value));
  }
  return out;
}

CertSummary::Pairs alt_names(const X509* cert) {
  CertSummary::Pairs out;
  bssl::UniquePtr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (size_t i = 0; names && i < sk_GENERAL_NAME_num(names.get()); i++) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names.get(), i);
    const std::string text = printed([&](BIO* bio) { return GENERAL_NAME_print(bio, gen) > 0; });
    // GENERAL_NAME_print writes type and value, such as DNS:example.com. Splitting at the first
    // colon only lets an IPv6 address keep its own colons in the value, and a print with no colon
    // is dropped.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    out.emplace_back(text.substr(0, colon), text.substr(colon + 1));
  }
  return out;
}

std::string time_text(const ASN1_TIME* t) {
  if (t == nullptr) return "";
  return printed([&](BIO* bio) { return ASN1_TIME_print(bio, t) == 1; });
}

}  // namespace

CertSummary summarize_certificate(const X509* cert) {
  CertSummary s;
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(cert)) {
    s.serial = printed([&](BIO* bio) { return i2a_ASN1_INTEGER(bio, serial) > 0; });
  }
  s.not_before = time_text(X509_get0_notBefore(cert));
  s.not_after = time_text(X509_get0_notAfter(cert));
  s.subject = name_entries(X509_get_subject_name(cert));
  s.issuer = name_entries(X509_get_issuer_name(cert));
  s.alt_names = alt_names(cert);
  // X509_get_version is zero-based, so a version 3 certificate reports 2.
  s.version = X509_get_version(cert) + 1;
  return s;
}

std::optional<CertSummary> summarize_certificate_der(std::string_view der) {
  if (der.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(der.data());
  bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    // Clears the error queue so a failed parse leaves no entries for later error checks to find.
    ERR_clear_error();
    return std::nullopt;
  }
  return summarize_certificate(cert.get());
}

}  // namespace velk
