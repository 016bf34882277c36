// A row as JSON text, byte for byte as Python's json.dumps writes the same
// values (ASCII only, ", " and ": " between items), so `velk inspect --json`
// joins the members it gets from the engine with its own without decoding.
#pragma once

#include <optional>
#include <string>

#include "capture/hello_row.h"

namespace velk::capture {

// "2023-11-14T22:13:20.123456+00:00" as datetime.isoformat() writes it (no
// fraction when the microseconds are 0); nullopt when unknown or outside
// years 1 to 9999.
std::optional<std::string> iso_time(const Timestamp& time);

// Appends |text| (UTF-8) as a JSON string.
void append_json_string(std::string& out, const std::string& text);

// The members "time" through "ja4_record", without braces.
std::string row_json_members(const HelloRow& row);

}  // namespace velk::capture
