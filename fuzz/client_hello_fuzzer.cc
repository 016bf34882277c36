// Any bytes: the parser either returns a record, whose JA3 and JA4 are then
// computed, or a Usage error with one of its fixed messages.
#include <cstdlib>
#include <string_view>

#include "fingerprint/capture.h"
#include "fingerprint/ja4.h"

namespace {

bool known_message(std::string_view m) {
  for (std::string_view prefix : {"truncated ClientHello: need ", "expected TLS handshake record (0x16), got 0x",
                                  "expected ClientHello (0x01), got 0x", "cipher_suites length is not even"}) {
    if (m.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = velk::parse_client_hello(data, size);
  if (!parsed.ok()) {
    if (parsed.error().kind() != velk::ErrorKind::Usage || !known_message(parsed.error().detail())) abort();
    return 0;
  }
  const velk::Fingerprint& fp = parsed.value();
  if (velk::ja3_hash(fp).size() != 32 || velk::ja4(fp).size() != 36) abort();
  (void)velk::ja3_string(fp);
  (void)velk::to_map(fp);
  return 0;
}
