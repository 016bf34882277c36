// What a session was verified against. BoringSSL resumes a session with the
// verify result stored in it, without checking the peer again: a session
// accepted under CERT_NONE, another trust store or another host name would
// let a connection that checks more skip its checks. Every connection
// therefore carries, as its session ID context, a digest of the verification
// that accepts its peer (mode, flags, trust store, checked name); sessions it
// makes inherit it (also through their DER form), and a session is offered
// or accepted only by a connection with the same digest.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include <openssl/ssl.h>

#include "result.h"

namespace velk {

using Digest = std::array<uint8_t, 32>;

// A running digest of everything loaded into one trust store: contexts that
// loaded the same things in the same order trust the same peers.
class TrustDigest {
 public:
  // Folds one loading step (its kind and its input) into the digest.
  void note(std::string_view kind, std::string_view input);
  Digest value() const;

 private:
  mutable std::mutex mu_;
  Digest digest_{};
};

struct VerifySettings {
  uint8_t mode;
  uint64_t flags;
  // The host name or address the certificate is checked against, if any.
  std::optional<std::string_view> checked_name;
  Digest trust;
};

// Sets |ssl|'s session ID context to the digest of |settings| and of the
// session ID context the application gave the SSL_CTX (already on |ssl|).
// Call once per SSL_CTX the handle takes on (creation, server-name switch).
Status bind_session_identity(SSL* ssl, const VerifySettings& settings);

// Usage error unless |session| was made under the identity bound to |ssl|.
Status check_session_identity(const SSL* ssl, const SSL_SESSION* session);

}  // namespace velk
