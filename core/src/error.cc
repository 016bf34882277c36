#include "error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velk {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::WantRead:
      return "WantRead";
    case ErrorKind::WantWrite:
      return "WantWrite";
    case ErrorKind::Eof:
      return "Eof";
    case ErrorKind::ZeroReturn:
      return "ZeroReturn";
    case ErrorKind::Verification:
      return "Verification";
    case ErrorKind::Protocol:
      return "Protocol";
    case ErrorKind::Usage:
      return "Usage";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Unsupported:
      return "Unsupported";
  }
  return "Protocol";
}

std::string CoreError::display() const {
  switch (kind_) {
    case ErrorKind::WantRead:
      return "operation would block: need to read more from the peer";
    case ErrorKind::WantWrite:
      return "operation would block: need to send buffered data to the peer";
    case ErrorKind::Eof:
      return "unexpected EOF on TLS connection";
    case ErrorKind::ZeroReturn:
      return "peer sent close_notify; no more data will be received";
    case ErrorKind::Verification:
      return "certificate verification failed: " + detail_;
    case ErrorKind::Protocol:
      return "TLS protocol error: " + detail_;
    case ErrorKind::Usage:
      return "usage error: " + detail_;
    case ErrorKind::Io:
      return "I/O error: " + detail_;
    case ErrorKind::Unsupported:
      return "unsupported: " + detail_;
  }
  return detail_;
}

CoreError error_from_queue(std::string_view label) {
  std::string detail(label);
  bool first = true;
  for (uint32_t packed = ERR_get_error(); packed != 0; packed = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(packed, buf, sizeof(buf));
    detail += first ? ": " : "; ";
    detail += utf8_lossy(buf);
    first = false;
  }
  if (first) {
    detail += ": no error info available from BoringSSL";
  }
  return CoreError::protocol(std::move(detail));
}

std::string_view verify_code_text(int64_t code) {
  switch (code) {
    case 0:
      return "ok";
    case 2:
      return "unable to get issuer certificate";
    case 3:
      return "unable to get certificate CRL";
    case 7:
      return "certificate signature failure";
    case 9:
      return "certificate is not yet valid";
    case 10:
      return "certificate has expired";
    case 18:
      return "self-signed certificate";
    case 19:
      return "self-signed certificate in certificate chain";
    case 20:
      return "unable to get local issuer certificate";
    case 21:
      return "unable to verify the first certificate";
    case 22:
      return "certificate chain too long";
    case 23:
      return "certificate revoked";
    case 24:
      return "invalid CA certificate";
    case 25:
      return "path length constraint exceeded";
    case 26:
      return "unsupported certificate purpose";
    case 27:
      return "certificate not trusted";
    case 28:
      return "certificate rejected";
    case 62:
      return "hostname mismatch";
    default:
      return "certificate verification failed";
  }
}

CoreError verification_error(const SSL* ssl) {
  const int64_t code = SSL_get_verify_result(ssl);
  return CoreError::verification(code, std::string(verify_code_text(code)));
}

CoreError classify_ssl_error(const SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return CoreError::want_read();
    case SSL_ERROR_WANT_WRITE:
      return CoreError::want_write();
    case SSL_ERROR_SYSCALL:
      return CoreError::eof();
    case SSL_ERROR_ZERO_RETURN:
      return CoreError::zero_return();
    default:
      return error_from_queue("SSL operation");
  }
}

namespace {

// Length of the valid UTF-8 sequence at the start of |s|, or of its maximal
// invalid prefix as a negative number (each such prefix becomes one U+FFFD).
int utf8_sequence_length(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    return 1;
  }
  int need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; i++) {
    if (static_cast<size_t>(i) >= s.size()) {
      return -i;
    }
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < lo || b > hi) {
      return -i;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = utf8_sequence_length(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(-n);
    }
  }
  return out;
}

}  // namespace velk
