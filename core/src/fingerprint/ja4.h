// JA4 (version 0.18.8 of the definition) computed from a fingerprint record.
#pragma once

#include <string>

#include "fingerprint/fingerprint.h"

namespace velk {

inline constexpr const char* kJa4SpecVersion = "0.18.8";

// "t13d0406h2_<12 hex>_<12 hex>": 36 characters.
std::string ja4(const Fingerprint& fp);

}  // namespace velk
