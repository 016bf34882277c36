#pragma once

#include <mutex>
#include <utility>

namespace velk {

// A value behind its own mutex. Reads copy out; nothing calls out while the
// lock is held.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  // The old value is released after the lock, in |value|'s destructor.
  void set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(value_, value);
  }
  // For the one operation that holds several fields' locks at once.
  std::mutex& mutex() const { return mu_; }
  const T& locked_value() const { return value_; }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace velk
