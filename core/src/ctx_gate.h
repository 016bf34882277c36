// The gate of one SSL_CTX. BoringSSL forbids changing an SSL_CTX while
// connections use it: creating a connection copies from it, and handshake
// steps read its cipher list, key-log callback, credentials and more without
// a lock. Every write to an SSL_CTX holds its gate exclusively; connection
// creation and every handshake-driving step hold it shared.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "result.h"

namespace velk {

// Something a thread must give up while it blocks on a lock, and take back
// afterwards. The binding installs one that releases the GIL: a handshake
// that holds a gate may be waiting for the GIL in a server-name callback.
class WaitHook {
 public:
  virtual ~WaitHook() = default;
  virtual void before_wait() = 0;
  virtual void after_wait() = 0;
};

// Installs |hook| for the current thread for the scope's lifetime.
class ScopedWaitHook {
 public:
  explicit ScopedWaitHook(WaitHook* hook) : previous_(current_) { current_ = hook; }
  ~ScopedWaitHook() { current_ = previous_; }
  ScopedWaitHook(const ScopedWaitHook&) = delete;
  ScopedWaitHook& operator=(const ScopedWaitHook&) = delete;

  static WaitHook* current() { return current_; }

 private:
  static inline thread_local WaitHook* current_ = nullptr;
  WaitHook* previous_;
};

// Locks |lock| (a std::unique_lock or std::shared_lock made with
// std::defer_lock), running the thread's wait hook around a blocking wait.
template <typename Lock>
void lock_waiting(Lock& lock) {
  if (lock.try_lock()) return;
  WaitHook* hook = ScopedWaitHook::current();
  if (hook) hook->before_wait();
  lock.lock();
  if (hook) hook->after_wait();
}

class CtxGate {
 public:
  // A shared hold, known to the holding thread so that a callback running
  // inside the hold neither takes it twice nor waits on itself for a write.
  class Use {
   public:
    Use() = default;
    explicit Use(CtxGate& gate);
    ~Use() { release(); }
    Use(Use&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), nested_(other.nested_) {}
    Use& operator=(Use&& other) noexcept;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    // Lets go of the hold for a while (to write), then takes it back.
    void release();
    void reacquire(CtxGate& gate) { *this = Use(gate); }

   private:
    CtxGate* gate_ = nullptr;
    bool nested_ = false;  // this thread held the gate already
  };

  Use use() { return Use(*this); }

  // An exclusive hold for writing the SSL_CTX, or a Usage error when this
  // thread is inside a handshake step of the same SSL_CTX (the write would
  // wait for that step, which waits for the write).
  Result<std::unique_lock<std::shared_mutex>> write();

  bool held_by_this_thread() const;

 private:
  std::shared_mutex mu_;
};

}  // namespace velk
