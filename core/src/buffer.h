// Byte buffers that are filled right after allocation (BIO and TLS reads), so
// their memory is left uninitialised instead of being zeroed first.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace velk {

template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) {}

  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Buffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

}  // namespace velk
