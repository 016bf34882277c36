// _velk.Connection: one TLS connection over two MemoryBio pipes.
#include "connection_extras.h"
#include "fingerprint/capture.h"
#include "types.h"

namespace velk::py {
namespace {

using State = Locked<Connection>;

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
