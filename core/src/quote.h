// Quoting of user-supplied names inside error messages.
#pragma once

#include <string>
#include <string_view>

namespace velk {

// |s| between double quotes, with backslash escapes for '"', '\\', tab,
// carriage return, line feed and NUL, other control characters as \u{hex},
// and everything else unchanged.
std::string quote_for_message(std::string_view s);

}  // namespace velk
