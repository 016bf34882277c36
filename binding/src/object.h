// Shared pieces of the module's classes: the per-object lock, the GIL
// release pattern, allocation of instances and conversions of results.
#pragma once

#include <cxxabi.h>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "buffer.h"
#include "ctx_gate.h"
#include "errors.h"
#include "py_ref.h"
#include "result.h"

namespace velk::py {

// The one non-reentrant lock of a MemoryBio, Connection or Session object.
class ObjectLock {
 public:
  // For methods that keep the GIL: waits with the GIL released, so that a
  // handshake holding this lock while its SNI callback waits for the GIL
  // cannot deadlock with us.
  void acquire_with_gil() {
    if (!mu_.try_lock()) {
      PyThreadState* state = PyEval_SaveThread();
      mu_.lock();
      PyEval_RestoreThread(state);
    }
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  // For methods that released the GIL first.
  void acquire_without_gil() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void release() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

  // False, with ValueError set, when the calling thread holds the lock
  // already: a callback of the object's own step (a connection's SNI
  // callback) calling back into it would wait for itself forever. Only this
  // thread can make the answer change, so checking first is race-free.
  bool usable_by_this_thread() const;

 private:
  std::mutex mu_;
  // Only compared with the reading thread's own id, which no other thread
  // ever stores and which that thread always sees as it left it: relaxed
  // order suffices (a full fence here would wait for a bulk copy's stores).
  std::atomic<std::thread::id> owner_{};
};

// While in scope, a wait of the core on a context's gate releases the GIL:
// the step holding the gate may be waiting for the GIL in a callback.
class GilReleasingWaits : public WaitHook {
 public:
  GilReleasingWaits() : scope_(this) {}
  void before_wait() override { state_ = PyEval_SaveThread(); }
  void after_wait() override { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_ = nullptr;
  ScopedWaitHook scope_;
};

// Holds an object's lock for a GIL-keeping call.
class LockedWithGil {
 public:
  explicit LockedWithGil(ObjectLock& lock) : lock_(lock) { lock_.acquire_with_gil(); }
  ~LockedWithGil() { lock_.release(); }
  LockedWithGil(const LockedWithGil&) = delete;
  LockedWithGil& operator=(const LockedWithGil&) = delete;

 private:
  ObjectLock& lock_;
};

// Releases the GIL, takes |lock| (if any), runs |work|, and undoes both in
// reverse order, also when |work| throws (std::bad_alloc). |work| must not
// touch Python objects.
template <typename Work>
auto without_gil(ObjectLock* lock, Work&& work) -> decltype(work()) {
  struct Undo {
    PyThreadState* state;
    ObjectLock* lock = nullptr;
    // noexcept(false): in a daemon thread during interpreter shutdown,
    // PyEval_RestoreThread ends the thread by a forced unwind, which must
    // pass (a noexcept destructor would turn it into std::terminate).
    ~Undo() noexcept(false) {
      if (lock) lock->release();
      PyEval_RestoreThread(state);
    }
  } undo{PyEval_SaveThread()};
  if (lock) {
    lock->acquire_without_gil();
    undo.lock = lock;
  }
  return work();
}

// Holds several object locks taken with the GIL, released in reverse order.
class LockedAllWithGil {
 public:
  void add(ObjectLock& lock) {
    lock.acquire_with_gil();
    held_.push_back(&lock);
  }
  ~LockedAllWithGil() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->release();
  }

 private:
  std::vector<ObjectLock*> held_;
};

// Sets the Python exception for the C++ exception being handled (called in
// a catch block, with the GIL): std::bad_alloc is MemoryError.
PyObject* raise_cpp_exception() noexcept;

// Every function Python calls runs through Guarded<&f>::call: no C++
// exception crosses into the interpreter.
template <auto F>
struct Guarded;
template <typename... Args, PyObject* (*F)(Args...)>
struct Guarded<F> {
  static PyObject* call(Args... args) {
    try {
      return F(args...);
    } catch (abi::__forced_unwind&) {
      throw;  // a daemon thread ended by the interpreter's shutdown: let it unwind
    } catch (...) {
      return raise_cpp_exception();
    }
  }
};

// A new instance of |type| (via its tp_alloc slot).
template <typename Object>
Object* alloc_instance(PyObject* type) {
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
  return reinterpret_cast<Object*>(alloc(t, 0));
}

// The class made from |spec|, created on first use and kept in |slot|.
PyObject* type_from_spec(PyObject*& slot, PyType_Spec& spec);

// A list of bytes objects.
PyObject* py_bytes_list(const std::vector<std::vector<uint8_t>>& items);

// Frees an instance of a heap type and drops the reference it held on it.
void free_instance(PyObject* self);

// tp_new of the classes without a constructor.
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Python values from core values.
PyObject* py_str(std::string_view s);
template <typename Bytes>
PyObject* py_bytes(const Bytes& v) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size()));
}
PyObject* py_optional_str(const std::optional<std::string>& s);
PyObject* py_optional_bytes(const std::optional<std::vector<uint8_t>>& v);
PyObject* py_bool(bool v);
PyObject* py_none();

// A per-thread buffer that bulk reads fill without the GIL before the result
// bytes object is built, so large reads do not allocate and release a block
// of their size every time. Oversized capacity is given back afterwards.
Buffer& scratch_buffer();
void trim_scratch_buffer();

// A new bytes object of |size| bytes that |fill| writes into without the GIL
// and under |lock|, returning how many bytes it wrote (Result<size_t>).
// Nothing else can see the object before it is returned, so writing into it
// is sound. A shorter fill comes back as a copy of what was written; an
// error is raised. Saves copying bulk data out of a scratch buffer. A size
// of 0 returns b"" at once.
template <typename Fill>
PyObject* bytes_filled_without_gil(ObjectLock& lock, size_t size, Fill&& fill) {
  if (size == 0) return PyBytes_FromStringAndSize(nullptr, 0);  // nothing to wait for
  PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes) return nullptr;
  auto* out = reinterpret_cast<uint8_t*>(PyBytes_AsString(bytes.get()));
  Result<size_t> filled = without_gil(&lock, [&] { return fill(std::span<uint8_t>(out, size)); });
  if (!filled) {
    raise_error(filled.error());
    return nullptr;
  }
  if (filled.value() == size) return bytes.release();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), static_cast<Py_ssize_t>(filled.value()));
}

// |head| (a bytes object) followed by |tail|, as a new bytes object.
PyObject* concat_bytes(PyObject* head, std::span<const uint8_t> tail);

// Returns the converted value of a Result, or raises its error.
template <typename T, typename Convert>
PyObject* result_or_raise(Result<T>& r, Convert convert) {
  if (!r.ok()) {
    raise_error(r.error());
    return nullptr;
  }
  return convert(r.value());
}

inline PyObject* status_or_raise(const Status& s) {
  if (!s.ok()) {
    raise_error(s.error());
    return nullptr;
  }
  return py_none();
}

}  // namespace velk::py

// Method table entries whose docstrings start with the text signature.
#define VELK_GUARD(func) (&::velk::py::Guarded<&func>::call)
#define VELK_NOARGS(name, func, doc) \
  { name, VELK_GUARD(func), METH_NOARGS, name "($self)\n--\n\n" doc }
#define VELK_KWARGS(name, func, sig, doc)                                                                              \
  {                                                                                                                    \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELK_GUARD(func))), METH_VARARGS | METH_KEYWORDS, \
        name sig "\n--\n\n" doc                                                                                        \
  }
