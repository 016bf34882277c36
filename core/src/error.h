// The core's one error value and the routines that build it from BoringSSL's
// failure reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/base.h>

namespace velk {

enum class ErrorKind {
  WantRead,
  WantWrite,
  Eof,
  ZeroReturn,
  Verification,
  Protocol,
  Usage,
  Io,
  Unsupported,
};

// The kind's name as the binding reports it ("WantRead", "Protocol", ...).
std::string_view error_kind_name(ErrorKind kind);

class CoreError {
 public:
  static CoreError want_read() { return CoreError(ErrorKind::WantRead, {}); }
  static CoreError want_write() { return CoreError(ErrorKind::WantWrite, {}); }
  static CoreError eof() { return CoreError(ErrorKind::Eof, {}); }
  static CoreError zero_return() { return CoreError(ErrorKind::ZeroReturn, {}); }
  static CoreError verification(std::optional<int64_t> code, std::string detail) {
    CoreError e(ErrorKind::Verification, std::move(detail));
    e.verify_code_ = code;
    return e;
  }
  static CoreError protocol(std::string detail) { return CoreError(ErrorKind::Protocol, std::move(detail)); }
  static CoreError usage(std::string detail) { return CoreError(ErrorKind::Usage, std::move(detail)); }
  static CoreError io(std::string detail) { return CoreError(ErrorKind::Io, std::move(detail)); }
  static CoreError unsupported(std::string detail) { return CoreError(ErrorKind::Unsupported, std::move(detail)); }

  ErrorKind kind() const { return kind_; }
  // The payload text: the detail of Verification, Protocol, Usage and
  // Unsupported, the platform text of Io, empty for the payload-less kinds.
  const std::string& detail() const { return detail_; }
  std::optional<int64_t> verify_code() const { return verify_code_; }

  // The rendered text, e.g. "usage error: ...".
  std::string display() const;

 private:
  CoreError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string detail_;
  std::optional<int64_t> verify_code_;
};

// Drains this thread's BoringSSL error queue into a Protocol error whose
// detail starts with |label|. Call it right after the failing BoringSSL call.
CoreError error_from_queue(std::string_view label);

// The fixed detail text of an X.509 verify result code.
std::string_view verify_code_text(int64_t code);

// A Verification error from the connection's verify result.
CoreError verification_error(const SSL* ssl);

// Classifies the non-success return value of SSL_do_handshake, SSL_read,
// SSL_write or SSL_shutdown.
CoreError classify_ssl_error(const SSL* ssl, int ret);

// Decodes |bytes| as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace velk
