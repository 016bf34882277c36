// Result<T>: a value or one CoreError. Every fallible core operation returns
// one of these; nothing else propagates out of the core.
#pragma once

#include <utility>
#include <variant>

#include "error.h"

namespace velk {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const CoreError& error() const { return std::get<1>(v_); }
  CoreError&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CoreError> v_;
};

// For operations that return nothing on success.
struct Ok {};
using Status = Result<Ok>;

}  // namespace velk
