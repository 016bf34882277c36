// _velk.Connection: one TLS connection over two MemoryBio pipes.
#include "connection_extras.h"
#include "fingerprint/capture.h"
#include "socket_driver.h"
#include "types.h"

namespace velk::py {
namespace {

using State = Locked<Connection>;
using Readable = SocketDriver::Readable;

Connection& core(PyObject* self) { return *state_of<State>(self)->core; }
ObjectLock& lock_of(PyObject* self) { return state_of<State>(self)->lock; }
ConnectionObject* object_of(PyObject* self) { return reinterpret_cast<ConnectionObject*>(self); }

PyObject* conn_do_handshake(PyObject* self, PyObject*) {
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  auto r = without_gil(&lock_of(self), [&] { return core(self).do_handshake(); });
  return result_or_raise(r, [](bool) { return py_bool(true); });
}

size_t buffered_for_reading(PyObject* self) {
  LockedWithGil guard(lock_of(self));
  return core(self).buffered();
}

// Reads up to |n| more bytes through the scratch buffer and appends them to
// |head|, if given; without a head, an error that read nothing is raised.
PyObject* read_through_scratch(PyObject* self, size_t n, PyRef head) {
  Buffer& buf = scratch_buffer();
  auto status = without_gil(&lock_of(self), [&] { return core(self).read_into(n, buf); });
  PyObject* result;
  if (head) {
    result = status ? concat_bytes(head.get(), buf) : head.release();
  } else {
    result = status ? py_bytes(buf) : (raise_error(status.error()), nullptr);
  }
  trim_scratch_buffer();
  return result;
}

// What is buffered is read straight into the result; only reads with nothing
// buffered, and the part of a record BoringSSL had begun reading, go through
// the scratch buffer.
PyObject* conn_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  uint64_t n;
  if (!bind_arguments({"Connection", "read", {"n"}, 1}, args, kwargs, a) || !argument("n", a[0], n, to_u64)) {
    return nullptr;
  }
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(n, INT_MAX));
  const size_t first = std::min(limit, buffered_for_reading(self));
  if (first == 0) return read_through_scratch(self, limit, PyRef());
  PyRef head(
      bytes_filled_without_gil(lock_of(self), first, [&](std::span<uint8_t> out) { return core(self).read_to(out); }));
  if (!head || first == limit || static_cast<size_t>(PyBytes_Size(head.get())) < first) return head.release();
  return read_through_scratch(self, limit - first, std::move(head));
}

PyObject* conn_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string_view data;
  if (!bind_arguments({"Connection", "write", {"data"}, 1}, args, kwargs, a) ||
      !argument("data", a[0], data, to_bytes_view)) {
    return nullptr;
  }
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  auto r = without_gil(&lock_of(self), [&] { return core(self).write(data); });
  return result_or_raise(r, [](size_t n) { return PyLong_FromSize_t(n); });
}

PyObject* conn_shutdown(PyObject* self, PyObject*) {
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  auto r = without_gil(&lock_of(self), [&] { return core(self).shutdown(); });
  return result_or_raise(r, py_bool);
}

// GIL-keeping accessors: the lock, one core call, one conversion. Every
// caller checks usable_by_this_thread() first (see connection_getter).
template <typename Get>
auto locked_get(PyObject* self, Get get) -> decltype(get(core(self))) {
  LockedWithGil guard(lock_of(self));
  return get(core(self));
}

// A method whose body runs only when the lock can be taken on this thread.
template <PyObject* (*Body)(PyObject*)>
PyObject* connection_getter(PyObject* self, PyObject*) {
  return lock_of(self).usable_by_this_thread() ? Body(self) : nullptr;
}

PyObject* conn_selected_alpn(PyObject* self) {
  return locked_get(self, [](Connection& c) { return py_optional_str(c.selected_alpn()); });
}

PyObject* conn_version(PyObject* self) {
  return locked_get(self, [](Connection& c) { return py_optional_str(c.version()); });
}

PyObject* conn_cipher(PyObject* self) {
  return locked_get(self, [](Connection& c) -> PyObject* {
    auto cipher = c.cipher();
    if (!cipher) return py_none();
    PyRef name(py_str(cipher->name)), protocol(py_str(cipher->protocol));
    if (!name || !protocol) return nullptr;
    return Py_BuildValue("(OOi)", name.get(), protocol.get(), cipher->secret_bits);
  });
}

PyObject* conn_session(PyObject* self) {
  auto session = locked_get(self, [](Connection& c) { return c.session().release(); });
  return session ? wrap_session(std::unique_ptr<Session>(session)) : py_none();
}

PyObject* conn_session_reused(PyObject* self) {
  return locked_get(self, [](Connection& c) { return py_bool(c.session_reused()); });
}

PyObject* conn_ech_accepted(PyObject* self) {
  return locked_get(self, [](Connection& c) { return py_bool(c.ech_accepted()); });
}

PyObject* conn_ech_retry_configs(PyObject* self) {
  return locked_get(self, [](Connection& c) { return py_optional_bytes(c.ech_retry_configs()); });
}

PyObject* conn_is_server(PyObject* self) {
  return locked_get(self, [](Connection& c) { return py_bool(c.is_server()); });
}

PyObject* conn_peer_sni(PyObject* self) {
  return locked_get(self, [](Connection& c) { return py_optional_str(c.peer_sni()); });
}

PyObject* conn_observed_client_fingerprint(PyObject* self) {
  std::optional<Fingerprint> parsed = locked_get(self, [](Connection& c) -> std::optional<Fingerprint> {
    auto raw = c.captured_client_hello();
    if (!raw) return std::nullopt;
    auto fp = parse_client_hello(raw->data(), raw->size());
    if (!fp) return std::nullopt;  // a capture that does not parse is no observation
    return std::move(fp).value();
  });
  return parsed ? wrap_fingerprint(std::move(*parsed)) : py_none();
}

PyObject* conn_peer_chain_der(PyObject* self) {
  auto chain = locked_get(self, [](Connection& c) { return c.peer_chain_der(); });
  return result_or_raise(chain, py_bytes_list);
}

PyObject* conn_peer_cert_info(PyObject* self) {
  auto summary = locked_get(self, [](Connection& c) -> std::optional<CertSummary> {
    auto cert = c.peer_certificate();
    if (!cert) return std::nullopt;
    return summarize_certificate(cert.get());
  });
  return summary ? cert_dict(*summary) : py_none();
}

// Beside the specified surface, for the velk package's ssl facade only
// (underscored: not part of _velk's own interface).
PyObject* conn_tls_unique(PyObject* self) {
  return locked_get(self, [](Connection& c) { return py_optional_bytes(tls_unique(c)); });
}

PyObject* conn_accept_renegotiation(PyObject* self) {
  auto status = locked_get(self, [](Connection& c) { return accept_renegotiation(c); });
  return status_or_raise(status);
}

PyObject* conn_peer_leaf_der(PyObject* self) {
  auto der = locked_get(self, [](Connection& c) { return peer_leaf_der(c); });
  return result_or_raise(der, py_optional_bytes);
}

PyObject* conn_flush_held_back(PyObject* self) {
  auto status = locked_get(self, [](Connection& c) { return flush_held_back(c); });
  return status_or_raise(status);
}

// -- driving the connection over a socket (velk.http's blocking transport)

// A timeout in seconds (None: none) as the driver's deadline.
bool to_deadline(PyObject* obj, std::optional<SocketDriver::Clock::time_point>& out) {
  if (obj == nullptr || obj == Py_None) return true;
  const double seconds = PyFloat_AsDouble(obj);
  if (seconds == -1.0 && PyErr_Occurred()) return false;
  if (!(seconds >= 0)) {
    PyErr_SetString(PyExc_ValueError, "timeout must be a non-negative number or None");
    return false;
  }
  out = SocketDriver::Clock::now() + std::chrono::duration_cast<SocketDriver::Clock::duration>(
                                         std::chrono::duration<double>(std::min(seconds, 1e9)));
  return true;
}

// Between system calls interrupted by a signal: Python's handlers run (on
// the main thread); one that raises stops the call with its exception.
bool run_signal_handlers() {
  PyGILState_STATE gil = PyGILState_Ensure();
  const bool go_on = PyErr_CheckSignals() == 0;
  PyGILState_Release(gil);
  return go_on;
}

// The Python form of a call stopped at the socket: None for a timeout,
// "closed" for an end of stream mid-handshake, OSError for a failed system
// call, the signal handler's exception for an interruption.
PyObject* socket_stop_or_raise(const SocketStop& stop) {
  switch (stop.kind) {
    case SocketStop::Kind::TimedOut:
      return py_none();
    case SocketStop::Kind::Closed:
      return py_str("closed");
    case SocketStop::Kind::System:
      errno = stop.error_number;
      return PyErr_SetFromErrno(PyExc_OSError);
    case SocketStop::Kind::Interrupted:
      break;
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_InterruptedError, "interrupted by a signal");
  return nullptr;
}

struct SocketCall {
  int fd = -1;
  std::optional<SocketDriver::Clock::time_point> deadline;
  bool never_wait = false;  // an event loop's call: the deadline is not used
};

bool bind_fd(PyObject* fd, SocketCall& call) {
  int32_t value = -1;
  if (!argument("fd", fd, value, to_i32)) return false;
  call.fd = value;
  return true;
}

bool bind_nonwaiting_call(PyObject* fd, SocketCall& call) {
  call.never_wait = true;
  return bind_fd(fd, call);
}

bool bind_socket_call(PyObject* fd, PyObject* timeout, SocketCall& call) {
  if (!bind_fd(fd, call)) return false;
  return convert_argument("timeout", [&] { return to_deadline(timeout, call.deadline); });
}

SocketDriver driver_for(PyObject* self, const SocketCall& call, std::function<bool()> on_signal) {
  if (call.never_wait) return SocketDriver::never_waiting(core(self), call.fd);
  return SocketDriver(core(self), call.fd, call.deadline, std::move(on_signal));
}

// Runs |work| on a driver without the GIL; the stop, if it stopped at the
// socket, is kept in |stop|.
template <typename Work>
auto drive(PyObject* self, const SocketCall& call, std::optional<SocketStop>& stop, Work&& work) {
  return without_gil(&lock_of(self), [&] {
    SocketDriver driver = driver_for(self, call, run_signal_handlers);
    auto result = work(driver);
    stop = driver.stop();
    return result;
  });
}

// True once the handshake is done; with |until_waiting|, False when it
// would wait for the server's next flight (its own flight sent).
PyObject* conn_socket_handshake(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  SocketCall call;
  bool until_waiting = false;
  if (!bind_arguments({"Connection", "_socket_handshake", {"fd", "timeout", "until_waiting"}, 2}, args, kwargs, a) ||
      !bind_socket_call(a[0], a[1], call) ||
      (a[2] != nullptr && !argument("until_waiting", a[2], until_waiting, to_bool))) {
    return nullptr;
  }
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  std::optional<SocketStop> stop;
  Result<bool> done = drive(self, call, stop, [&](SocketDriver& d) -> Result<bool> {
    if (until_waiting) return d.handshake_until_waiting();
    if (Status s = d.handshake(); !s) return s.take_error();
    return true;
  });
  if (done) return py_bool(done.value());
  return stop ? socket_stop_or_raise(*stop) : result_or_raise(done, py_bool);
}

PyObject* conn_socket_send(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  SocketCall call;
  std::string_view data;
  if (!bind_arguments({"Connection", "_socket_send", {"fd", "data", "timeout"}, 3}, args, kwargs, a) ||
      !bind_socket_call(a[0], a[2], call) || !argument("data", a[1], data, to_bytes_view)) {
    return nullptr;
  }
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  std::optional<SocketStop> stop;
  Status sent = drive(self, call, stop, [&](SocketDriver& d) { return d.send(data); });
  if (sent) return py_bool(true);
  return stop ? socket_stop_or_raise(*stop) : status_or_raise(sent);
}

// Up to |n| bytes of the plaintext there is; what reading made us owe (a
// KeyUpdate's answer) is sent as |call| sends.
PyObject* plaintext(PyObject* self, const SocketCall& call, uint64_t n) {
  const size_t size = std::min<size_t>(std::min<uint64_t>(n, INT_MAX), buffered_for_reading(self));
  return bytes_filled_without_gil(lock_of(self), size, [&](std::span<uint8_t> out) {
    Result<size_t> got = core(self).read_to(out);
    // A socket that fails here fails the next call. A signal meanwhile is
    // handled once the call returns (its handler may not raise into a result).
    SocketDriver driver = driver_for(self, call, [] { return true; });
    (void)driver.flush();
    return got;
  });
}

// Up to |n| decrypted bytes, receiving while none is ready; b"" at the end
// of the stream, None when the timeout passed first.
PyObject* conn_socket_recv(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  SocketCall call;
  uint64_t n = 0;
  if (!bind_arguments({"Connection", "_socket_recv", {"fd", "n", "timeout"}, 3}, args, kwargs, a) ||
      !bind_socket_call(a[0], a[2], call) || !argument("n", a[1], n, to_u64)) {
    return nullptr;
  }
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  if (n == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  std::optional<SocketStop> stop;
  Result<Readable> ready = drive(self, call, stop, [](SocketDriver& d) { return d.wait_readable(); });
  if (!ready) return stop ? socket_stop_or_raise(*stop) : status_or_raise(Status(ready.take_error()));
  if (ready.value() != Readable::Plaintext) return PyBytes_FromStringAndSize(nullptr, 0);
  return plaintext(self, call, n);
}

// The calls below never wait: an event loop makes them when the socket is
// ready, and keeps (through _socket_unsent) what a full socket refused.

// Binds a call whose one argument is |fd|, on a connection this thread may use.
bool bind_fd_call(PyObject* self, const char* name, PyObject* args, PyObject* kwargs, SocketCall& call) {
  PyObject* a[1] = {nullptr};
  return bind_arguments({"Connection", name, {"fd"}, 1}, args, kwargs, a) && bind_nonwaiting_call(a[0], call) &&
         lock_of(self).usable_by_this_thread();
}

// Runs |send| (a Status from a driver's call); the sealed bytes left unsent.
template <typename Send>
PyObject* unsent_after(PyObject* self, const SocketCall& call, Send&& send) {
  std::optional<SocketStop> stop;
  size_t unsent = 0;
  Status sent = drive(self, call, stop, [&](SocketDriver& d) {
    Status s = send(d);
    unsent = d.unsent();
    return s;
  });
  if (sent) return PyLong_FromSize_t(unsent);
  return stop ? socket_stop_or_raise(*stop) : status_or_raise(sent);
}

PyObject* conn_socket_step(PyObject* self, PyObject* args, PyObject* kwargs) {
  SocketCall call;
  if (!bind_fd_call(self, "_socket_step", args, kwargs, call)) return nullptr;
  std::optional<SocketStop> stop;
  Result<bool> done = drive(self, call, stop, [](SocketDriver& d) { return d.handshake_until_waiting(); });
  if (done) return py_bool(done.value());
  return stop ? socket_stop_or_raise(*stop) : result_or_raise(done, py_bool);
}

PyObject* conn_socket_take(PyObject* self, PyObject* args, PyObject* kwargs) {
  SocketCall call;
  if (!bind_fd_call(self, "_socket_take", args, kwargs, call)) return nullptr;
  std::optional<SocketStop> stop;
  Result<Readable> ready = drive(self, call, stop, [](SocketDriver& d) { return d.wait_readable(); });
  if (!ready) return stop ? socket_stop_or_raise(*stop) : status_or_raise(Status(ready.take_error()));
  switch (ready.value()) {
    case Readable::Ended:
      return py_none();
    case Readable::Nothing:
      return PyBytes_FromStringAndSize(nullptr, 0);
    case Readable::Plaintext:
      break;
  }
  return plaintext(self, call, UINT64_MAX);
}

PyObject* conn_socket_give(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2] = {nullptr, nullptr};
  SocketCall call;
  std::string_view data;
  if (!bind_arguments({"Connection", "_socket_give", {"fd", "data"}, 2}, args, kwargs, a) ||
      !bind_nonwaiting_call(a[0], call) || !argument("data", a[1], data, to_bytes_view)) {
    return nullptr;
  }
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  return unsent_after(self, call, [&](SocketDriver& d) { return d.send(data); });
}

PyObject* conn_socket_flush(PyObject* self, PyObject* args, PyObject* kwargs) {
  SocketCall call;
  if (!bind_fd_call(self, "_socket_flush", args, kwargs, call)) return nullptr;
  return unsent_after(self, call, [](SocketDriver& d) { return d.flush(); });
}

// Whether _socket_take would give something now without new bytes from the
// socket: more plaintext, the end (a close_notify that came with the last
// plaintext) or an error (an alert). The socket gives the loop no sign of
// these: they are in the connection already.
PyObject* conn_socket_has_more(PyObject* self, PyObject*) {
  if (!lock_of(self).usable_by_this_thread()) return nullptr;
  Result<bool> ready = without_gil(&lock_of(self), [&] { return core(self).has_plaintext(); });
  return py_bool(!ready.ok() || ready.value());
}

PyObject* conn_socket_unsent(PyObject* self) {
  return locked_get(self, [](Connection& c) { return PyLong_FromSize_t(BIO_pending(SSL_get_wbio(c.handle()))); });
}

PyMethodDef kMethods[] = {
    VELK_NOARGS("do_handshake", conn_do_handshake, ""),
    VELK_KWARGS("read", conn_read, "($self, n)", ""),
    VELK_KWARGS("write", conn_write, "($self, data)", ""),
    VELK_NOARGS("shutdown", conn_shutdown, ""),
    VELK_NOARGS("selected_alpn", connection_getter<conn_selected_alpn>, ""),
    VELK_NOARGS("version", connection_getter<conn_version>, ""),
    VELK_NOARGS("cipher", connection_getter<conn_cipher>, ""),
    VELK_NOARGS("session", connection_getter<conn_session>, ""),
    VELK_NOARGS("session_reused", connection_getter<conn_session_reused>, ""),
    VELK_NOARGS("ech_accepted", connection_getter<conn_ech_accepted>, ""),
    VELK_NOARGS("ech_retry_configs", connection_getter<conn_ech_retry_configs>, ""),
    VELK_NOARGS("is_server", connection_getter<conn_is_server>, ""),
    VELK_NOARGS("peer_sni", connection_getter<conn_peer_sni>,
                "Server-side: SNI value sent by the peer in its ClientHello."),
    VELK_NOARGS("observed_client_fingerprint", connection_getter<conn_observed_client_fingerprint>,
                "Server-side: parsed [`Fingerprint`] for the captured peer ClientHello,\n"
                "or `None` if no CH was captured / this is a client connection."),
    VELK_NOARGS("peer_chain_der", connection_getter<conn_peer_chain_der>, ""),
    VELK_NOARGS("peer_cert_info", connection_getter<conn_peer_cert_info>,
                "Backs ``SSLObject.getpeercert(binary_form=False)``. Returns ``None`` if no peer\n"
                "certificate is available, otherwise a dict shaped like the standard library's\n"
                "``getpeercert()`` result."),
    VELK_NOARGS("_tls_unique", connection_getter<conn_tls_unique>,
                "tls-unique channel binding of a TLS 1.2 connection; None on TLS 1.3."),
    VELK_NOARGS("_accept_renegotiation", connection_getter<conn_accept_renegotiation>,
                "Client-side: follow renegotiations that a TLS 1.2 server requests."),
    VELK_NOARGS("_peer_leaf_der", connection_getter<conn_peer_leaf_der>,
                "The peer's leaf certificate as DER, or None (also on servers)."),
    VELK_NOARGS("_flush_held_back", connection_getter<conn_flush_held_back>,
                "Sends what BoringSSL keeps for the next write (a TLS 1.3 server's session tickets)."),
    VELK_KWARGS("_socket_handshake", conn_socket_handshake, "($self, fd, timeout, until_waiting=False)",
                "Runs the handshake over the connected socket |fd| (the connection's pipes are only\n"
                "this caller's): True, None when |timeout| seconds passed, 'closed' when the peer\n"
                "ended the stream first. With |until_waiting|, False as soon as it would wait for\n"
                "the peer's next flight (its own sent): the caller works meanwhile, then calls again."),
    VELK_KWARGS("_socket_send", conn_socket_send, "($self, fd, data, timeout)",
                "Seals |data| and sends it all over |fd|: True, or None when |timeout| passed."),
    VELK_KWARGS("_socket_recv", conn_socket_recv, "($self, fd, n, timeout)",
                "Up to |n| decrypted bytes, receiving from |fd| while none is ready: b'' at the end\n"
                "of the stream, None when |timeout| passed first."),
    VELK_KWARGS("_socket_step", conn_socket_step, "($self, fd)",
                "One step of the handshake over |fd| that never waits: True once it is done, False\n"
                "while it waits for the peer, 'closed' when the peer ended the stream first."),
    VELK_KWARGS("_socket_take", conn_socket_take, "($self, fd)",
                "All the decrypted bytes there are, receiving from |fd| what it has without waiting:\n"
                "b'' while none is ready, None at the end of the stream."),
    VELK_KWARGS("_socket_give", conn_socket_give, "($self, fd, data)",
                "Seals |data| and sends what |fd| takes without waiting: the sealed bytes left."),
    VELK_KWARGS("_socket_flush", conn_socket_flush, "($self, fd)",
                "Sends what |fd| takes of the sealed bytes left, without waiting: those still left."),
    VELK_NOARGS("_socket_has_more", conn_socket_has_more,
                "Whether _socket_take would give plaintext, the end or an error without new bytes."),
    VELK_NOARGS("_socket_unsent", connection_getter<conn_socket_unsent>, "Sealed bytes no socket has taken yet."),
    {nullptr, nullptr, 0, nullptr},
};

int conn_traverse(PyObject* self, visitproc visit, void* arg) {
  ConnectionObject* obj = object_of(self);
  Py_VISIT(obj->context);
  Py_VISIT(obj->switched_context);
  return visit_heap_type(self, visit, arg);
}

int conn_clear(PyObject* self) {
  ConnectionObject* obj = object_of(self);
  Py_CLEAR(obj->context);
  Py_CLEAR(obj->switched_context);
  return 0;
}

void conn_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  conn_clear(self);
  delete state_of<State>(self);
  free_instance(self);
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(conn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(conn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(conn_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec kSpec = {"_velk.Connection", sizeof(ConnectionObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

PyObject* get_connection_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, kSpec);
}

PyObject* wrap_connection(std::unique_ptr<Connection> connection, PyObject* context) {
  Connection* core_conn = connection.get();
  PyObject* self = wrap_state(get_connection_type(), new State(std::move(connection)));
  if (self == nullptr) return nullptr;
  // Like ssl.SSLObject, a connection keeps the context that made it: the
  // context's server-side settings (ALPN, key log, SNI callback) live as
  // long as the context object does.
  Py_INCREF(context);
  object_of(self)->context = context;
  core_conn->set_owner(self);
  return self;
}

void keep_switched_context(SSL* ssl, PyObject* context) {
  Connection* conn = Connection::from_handle(ssl);
  if (conn == nullptr || conn->owner() == nullptr) return;
  ConnectionObject* obj = object_of(static_cast<PyObject*>(conn->owner()));
  PyObject* previous = obj->switched_context;
  Py_INCREF(context);
  obj->switched_context = context;
  Py_XDECREF(previous);
}

}  // namespace velk::py
