#include "lib.h"

#include <mutex>

#include <openssl/crypto.h>

#ifndef VELK_VERSION
#define VELK_VERSION "0.0.0"
#endif

namespace velk {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { CRYPTO_library_init(); });
}

const std::string& version_string() {
  static const std::string version = [] {
    // The OpenSSL-compatibility banner, "OpenSSL 1.1.1 (compatible; BoringSSL)".
    std::string banner = OPENSSL_VERSION_TEXT;
    if (!banner.empty() && banner.back() == ')') {
      banner.pop_back();
    }
    return banner + "; velk-core " VELK_VERSION ")";
  }();
  return version;
}

}  // namespace velk
