#include "alloc_failure.h"

#include <new>

namespace velk {
namespace {

thread_local bool allocation_failed = false;

}  // namespace

void note_allocation_failure() noexcept { allocation_failed = true; }

void rethrow_allocation_failure() {
  if (!allocation_failed) return;
  allocation_failed = false;
  throw std::bad_alloc();
}

}  // namespace velk
