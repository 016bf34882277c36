// Process-wide library state: one-time BoringSSL initialisation and the
// version banner.
#pragma once

#include <string>

namespace velk {

// Runs BoringSSL's global initialisation once per process; later and
// concurrent calls wait for the first one and return.
void library_init();

// "OpenSSL 1.1.1 (compatible; BoringSSL; velk-core X.Y.Z)", computed once.
const std::string& version_string();

}  // namespace velk
