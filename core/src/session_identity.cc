/*
 * Computes the SHA-256 digests that tie a session to the verification it passed. TrustDigest
 * chains one hash per loading step into a running value; bind_session_identity hashes the verify
 * settings, that trust value and the application's own session ID context into the handle's
 * session ID context; check_session_identity compares a session's stored context with the
 * handle's.
 */
#include "session_identity.h"

#include <algorithm>

#include <openssl/sha.h>

#include "error.h"

namespace velk {
namespace {

void add_length_prefixed(SHA256_CTX* sha, std::string_view bytes) {
  const uint64_t n = bytes.size();
  uint8_t len[8];
  // The length goes first as 8 big-endian bytes, so adjacent fields cannot run together: kind "ab"
  // with input "c" hashes differently from "a" with "bc".
  for (int i = 0; i < 8; i++) len[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  SHA256_Update(sha, len, sizeof(len));
  SHA256_Update(sha, bytes.data(), bytes.size());
}

std::string_view as_text(const uint8_t* data, size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

}  // namespace

void TrustDigest::note(std::string_view kind, std::string_view input) {
  std::lock_guard<std::mutex> lock(mu_);
  SHA256_CTX sha;
  SHA256_Init(&sha);
  // The new digest hashes the previous one first, so both which steps were noted and their order
  // change the result.
  SHA256_Update(&sha, digest_.data(), digest_.size());
  add_length_prefixed(&sha, kind);
  add_length_prefixed(&sha, input);
  SHA256_Final(digest_.data(), &sha);
}

Digest TrustDigest::value() const {
  std::lock_guard<std::mutex> lock(mu_);
  return digest_;
}

Status bind_session_identity(SSL* ssl, const VerifySettings& settings) {
  size_t app_len = 0;
  const uint8_t* app = SSL_get0_session_id_context(ssl, &app_len);
  SHA256_CTX sha;
  SHA256_Init(&sha);
  // The fixed label sets this digest apart from any other length-prefixed hash built from the same
  // fields.
  add_length_prefixed(&sha, "velk session identity 1");
  add_length_prefixed(&sha, as_text(app, app_len));
  const uint8_t mode = settings.mode;
  SHA256_Update(&sha, &mode, 1);
  uint8_t flags[8];
  for (int i = 0; i < 8; i++) flags[i] = static_cast<uint8_t>(settings.flags >> (56 - 8 * i));
  SHA256_Update(&sha, flags, sizeof(flags));
  // The presence byte keeps an absent name apart from an empty one, since both add an empty string
  // below.
  const uint8_t has_name = settings.checked_name ? 1 : 0;
  SHA256_Update(&sha, &has_name, 1);
  add_length_prefixed(&sha, settings.checked_name.value_or(""));
  SHA256_Update(&sha, settings.trust.data(), settings.trust.size());
  Digest id;
  SHA256_Final(id.data(), &sha);
  // This replaces the application's context on the handle, and sessions made here carry the
  // digest.
  if (SSL_set_session_id_context(ssl, id.data(), id.size()) != 1) {
    return error_from_queue("SSL_set_session_id_context");
  }
  return Ok{};
}

Status check_session_identity(const SSL* ssl, const SSL_SESSION* session) {
  size_t want_len = 0;
  unsigned have_len = 0;
  const uint8_t* want = SSL_get0_session_id_context(ssl, &want_len);
  const uint8_t* have = SSL_SESSION_get0_id_context(session, &have_len);
  // Comparing as string views checks lengths and bytes together.
  if (as_text(want, want_len) != as_text(have, have_len)) {
    return CoreError::usage(
        "session was made under other verification settings (verify mode, verify flags, trust store or "
        "server_hostname) and cannot be resumed here");
  }
  return Ok{};
}

}  // namespace velk
