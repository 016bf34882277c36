// The module's classes. Every instance is a thin owner of one core object;
// each get_*_type returns its class (borrowed), created once per process, or
// nullptr with an exception set.
#pragma once

#include <memory>

#include "args.h"
#include "object.h"

#include "cert_info.h"
#include "connection.h"
#include "context.h"
#include "fingerprint/fingerprint.h"
#include "memory_bio.h"
#include "session.h"
#include "sni.h"

namespace velk::py {

// Instance layout of every class: the Python header and one native state.
template <typename State>
struct Wrapper {
  PyObject_HEAD State* state;
};

// Native state of the classes whose calls are serialised by an object lock.
template <typename Core>
struct Locked {
  explicit Locked(std::unique_ptr<Core> c) : core(std::move(c)) {}
  ObjectLock lock;
  std::unique_ptr<Core> core;
};

using FingerprintObject = Wrapper<Fingerprint>;
using MemoryBioObject = Wrapper<Locked<MemoryBio>>;
using SessionObject = Wrapper<Locked<Session>>;
// A connection also keeps the context that made it and the one its SNI
// callback switched it to (both may be null).
struct ConnectionObject {
  PyObject_HEAD Locked<Connection>* state;
  PyObject* context;
  PyObject* switched_context;
};
using ContextObject = Wrapper<Context>;

template <typename State>
State* state_of(PyObject* self) {
  return reinterpret_cast<Wrapper<State>*>(self)->state;
}

// A new instance of |type| owning |state| (deleted if allocation fails).
template <typename State>
PyObject* wrap_state(PyObject* type, State* state) {
  std::unique_ptr<State> owned(state);
  if (type == nullptr) return nullptr;
  auto* self = alloc_instance<Wrapper<State>>(type);
  if (self == nullptr) return nullptr;
  self->state = owned.release();
  return reinterpret_cast<PyObject*>(self);
}

template <typename State>
void dealloc_wrapper(PyObject* self) {
  delete state_of<State>(self);
  free_instance(self);
}

// Converter for parameters that take an instance of one of our classes.
bool check_instance(PyObject* obj, PyObject* type, const char* class_name);

PyObject* get_fingerprint_type();
PyObject* get_memory_bio_type();
PyObject* get_session_type();
PyObject* get_connection_type();
PyObject* get_context_type();
PyObject* get_sni_view_type();

PyObject* wrap_fingerprint(Fingerprint record);
PyObject* wrap_session(std::unique_ptr<Session> session);
PyObject* wrap_connection(std::unique_ptr<Connection> connection, PyObject* context);
// Records on |ssl|'s Python connection the context it was switched to.
void keep_switched_context(SSL* ssl, PyObject* context);
PyObject* wrap_context(std::unique_ptr<Context> context);

// The getpeercert()-shaped dict of a certificate summary.
PyObject* cert_dict(const CertSummary& summary);

// The core SniCallback that calls |callable| (a new reference is taken).
std::shared_ptr<SniCallback> make_sni_callback(PyObject* callable);
// The callable inside a callback made by make_sni_callback (borrowed), or
// null for any other callback.
PyObject* sni_callable(const SniCallback* callback);

// tp_traverse of a heap type's instance must visit the type from 3.9 on.
int visit_heap_type(PyObject* self, visitproc visit, void* arg);

}  // namespace velk::py
