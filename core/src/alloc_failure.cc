/*
 * A per-thread flag: note sets it, and take reads and clears it, so each noted failure is rethrown
 * at most once.
 */
#include "alloc_failure.h"

#include <new>
#include <utility>

namespace velk {
namespace {

thread_local bool allocation_failed = false;

}  // namespace

void note_allocation_failure() noexcept { allocation_failed = true; }

bool take_allocation_failure() noexcept { return std::exchange(allocation_failed, false); }

void rethrow_allocation_failure() {
  if (take_allocation_failure()) throw std::bad_alloc();
}

}  // namespace velk
