// A resumable TLS session and its DER encoding.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "result.h"

namespace velk {

class Session {
 public:
  explicit Session(bssl::UniquePtr<SSL_SESSION> session) : session_(std::move(session)) {}

  static Result<std::unique_ptr<Session>> from_der(std::string_view der);
  Result<std::vector<uint8_t>> to_der() const;
  SSL_SESSION* handle() const { return session_.get(); }

 private:
  bssl::UniquePtr<SSL_SESSION> session_;
};

}  // namespace velk
