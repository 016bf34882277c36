/*
 * Converts a Session to and from DER with BoringSSL's i2d/d2i, turning failures into CoreErrors
 * taken from the error queue.
 */
#include "session.h"

#include <algorithm>

#include "lib.h"

namespace velk {

Result<std::vector<uint8_t>> Session::to_der() const {
  // The call with a null output pointer only measures; the second writes into a buffer of that
  // size through |p|.
  const int len = i2d_SSL_SESSION(session_.get(), nullptr);
  if (len <= 0) return error_from_queue("i2d_SSL_SESSION (length)");
  std::vector<uint8_t> out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  const int written = i2d_SSL_SESSION(session_.get(), &p);
  if (written <= 0) return error_from_queue("i2d_SSL_SESSION (write)");
  // Trims the buffer if fewer bytes were written than measured.
  out.resize(std::min(len, written));
  return out;
}

Result<std::unique_ptr<Session>> Session::from_der(std::string_view der) {
  if (der.empty()) return CoreError::usage("session DER blob is empty");
  // The library is initialised before parsing, since a session can be loaded before any context
  // exists.
  library_init();
  const auto* p = reinterpret_cast<const uint8_t*>(der.data());
  bssl::UniquePtr<SSL_SESSION> session(d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size())));
  if (!session) return error_from_queue("d2i_SSL_SESSION");
  return std::make_unique<Session>(std::move(session));
}

}  // namespace velk
