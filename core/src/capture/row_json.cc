/*
 * Renders a HelloRow as the members of a JSON object. row_json_members calls member for each name,
 * then append_json_string or append_optional for the value. append_json_string decodes UTF-8 with
 * next_code_point and escapes every non-printable or non-ASCII code point with append_u_escape.
 * iso_time turns the timestamp into a date through civil_from_days.
 */
#include "capture/row_json.h"

#include <cstdio>

namespace velk::capture {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the epoch to 0000-03-01 so each year ends with the leap day, then splits into 400-year
  // eras of 146097 days. z=0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1,
  // month 1 and year 1969+1: 1970-01-01.
  z += 719468;
  // Subtracting 146096 first makes the division round down for days before the shifted epoch.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Decodes one UTF-8 sequence at |text[i]|; invalid bytes read as U+FFFD.
uint32_t next_code_point(const std::string& text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) return b0;
  // The lead byte gives the number of continuation bytes. A stray continuation byte (0x80 to
  // 0xBF), or a sequence cut off by the end of the text, yields U+FFFD after consuming only the
  // lead byte.
  const int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
  if (extra < 0 || i + static_cast<size_t>(extra) > text.size()) return 0xFFFD;
  // 0x3F >> extra keeps the lead's payload bits: 5 for two bytes, 4 for three, 3 for four. C3 A9
  // gives 0x03 << 6 | 0x29 = 0xE9.
  uint32_t cp = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; k++) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A non-continuation byte ends the sequence without being consumed, so it is read again as the
    // next code point.
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (b & 0x3F);
    i++;
  }
  return cp;
}

void append_u_escape(std::string& out, uint32_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xF]);
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void member(std::string& out, const char* name) {
  // The separator goes before every member but the first, which is detected by out being empty, so
  // callers must start from an empty string.
  if (!out.empty()) out += ", ";
  out.push_back('"');
  out += name;
  out += "\": ";
}

}  // namespace

std::optional<std::string> iso_time(const Timestamp& time) {
  if (!time.known) return std::nullopt;
  // Division truncates toward zero, so negative seconds are moved to the previous day: sec -1
  // gives days -1 and rest 86399, which is 1969-12-31T23:59:59.
  int64_t days = time.sec / 86400;
  int64_t rest = time.sec % 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < 1 || year > 9999) return std::nullopt;
  char buf[48];
  // Nanoseconds are cut to microseconds, not rounded.
  const unsigned usec = time.nsec / 1000;
  const auto hh = static_cast<unsigned>(rest / 3600), mm = static_cast<unsigned>(rest / 60 % 60),
             ss = static_cast<unsigned>(rest % 60);
  if (usec != 0) {
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02u:%02u:%02u.%06u+00:00", static_cast<int>(year), month, day, hh,
                  mm, ss, usec);
  } else {
    std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02u:%02u:%02u+00:00", static_cast<int>(year), month, day, hh, mm,
                  ss);
  }
  return std::string(buf);
}

void append_json_string(std::string& out, const std::string& text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const uint32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x10000) {
          append_u_escape(out, cp);
        } else {  // a surrogate pair, as json.dumps writes it
          const uint32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 | (v >> 10));
          append_u_escape(out, 0xDC00 | (v & 0x3FF));
        }
    }
  }
  out.push_back('"');
}

std::string row_json_members(const HelloRow& row) {
  std::string out;
  out.reserve(256 + row.ja4_r.size() + row.ja3.size() + row.ja3_record.size());
  member(out, "time");
  append_optional(out, iso_time(row.time));
  member(out, "src");
  // An empty endpoint text is written as null.
  append_optional(out, row.src.empty() ? std::nullopt : std::optional<std::string>(row.src));
  member(out, "dst");
  append_optional(out, row.dst.empty() ? std::nullopt : std::optional<std::string>(row.dst));
  member(out, "sni");
  append_optional(out, row.sni);
  member(out, "alpn");
  out.push_back('[');
  for (size_t i = 0; i < row.alpn.size(); i++) {
    if (i != 0) out += ", ";
    append_json_string(out, row.alpn[i]);
  }
  out.push_back(']');
  member(out, "ja3");
  append_json_string(out, row.ja3);
  member(out, "ja3_hash");
  append_json_string(out, row.ja3_hash);
  member(out, "ja4");
  append_json_string(out, row.ja4);
  member(out, "ja4_r");
  append_json_string(out, row.ja4_r);
  member(out, "ja3_record");
  append_json_string(out, row.ja3_record);
  member(out, "ja4_record");
  append_json_string(out, row.ja4_record);
  return out;
}

}  // namespace velk::capture
