#pragma once

#include <cstdint>
#include <string_view>

namespace velk {

// Ordered: comparisons between a minimum and a maximum use this order.
enum class TlsVersion : uint8_t { MinimumSupported, Tls1_2, Tls1_3, MaximumSupported };

inline std::string_view tls_version_name(TlsVersion v) {
  switch (v) {
    case TlsVersion::MinimumSupported:
      return "MinimumSupported";
    case TlsVersion::Tls1_2:
      return "Tls1_2";
    case TlsVersion::Tls1_3:
      return "Tls1_3";
    case TlsVersion::MaximumSupported:
      return "MaximumSupported";
  }
  return "Tls1_2";
}

// The protocol version BoringSSL is given for a bound.
inline uint16_t tls_version_wire(TlsVersion v) {
  return (v == TlsVersion::MinimumSupported || v == TlsVersion::Tls1_2) ? 0x0303 : 0x0304;
}

}  // namespace velk
