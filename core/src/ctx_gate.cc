#include "ctx_gate.h"

#include <algorithm>
#include <vector>

namespace velk {
namespace {

// The gates the current thread holds shared; a handful at most.
std::vector<const CtxGate*>& held_gates() {
  thread_local std::vector<const CtxGate*> gates;
  return gates;
}

}  // namespace

CtxGate::Use::Use(CtxGate& gate) : gate_(&gate), nested_(gate.held_by_this_thread()) {
  if (!nested_) {
    std::shared_lock<std::shared_mutex> lock(gate.mu_, std::defer_lock);
    lock_waiting(lock);
    lock.release();  // now owned by this Use
  }
  held_gates().push_back(gate_);
}

CtxGate::Use& CtxGate::Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    nested_ = other.nested_;
  }
  return *this;
}

void CtxGate::Use::release() {
  if (gate_ == nullptr) return;
  auto& gates = held_gates();
  gates.erase(std::find(gates.rbegin(), gates.rend(), gate_).base() - 1);
  if (!nested_) gate_->mu_.unlock_shared();
  gate_ = nullptr;
}

Result<std::unique_lock<std::shared_mutex>> CtxGate::write() {
  if (held_by_this_thread()) {
    return CoreError::usage("cannot change a context's settings from a callback of one of its own handshakes");
  }
  std::unique_lock<std::shared_mutex> lock(mu_, std::defer_lock);
  lock_waiting(lock);
  return lock;
}

bool CtxGate::held_by_this_thread() const {
  const auto& gates = held_gates();
  return std::find(gates.begin(), gates.end(), this) != gates.end();
}

}  // namespace velk
