// _velk.Connection: one TLS connection over two MemoryBio pipes.
#include "fingerprint/capture.h"
#include "types.h"

namespace velk::py {
namespace {

using State = Locked<Connection>;

Connection& core(PyObject* self) { return *state_of<State>(self)->core; }
ObjectLock& lock_of(PyObject* self) { return state_of<State>(self)->lock; }

PyObject* conn_do_handshake(PyObject* self, PyObject*) {
  auto r = without_gil(&lock_of(self), [&] { return core(self).do_handshake(); });
  return result_or_raise(r, [](bool) { return py_bool(true); });
}

PyObject* conn_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  uint64_t n;
  if (!bind_arguments({"Connection", "read", {"n"}, 1}, args, kwargs, a) || !argument("n", a[0], n, to_u64)) {
    return nullptr;
  }
  Buffer& buf = scratch_buffer();
  auto status = without_gil(&lock_of(self), [&] { return core(self).read_into(n, buf); });
  PyObject* result = status ? py_bytes(buf) : (raise_error(status.error()), nullptr);
  trim_scratch_buffer();
  return result;
}

PyObject* conn_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string_view data;
  if (!bind_arguments({"Connection", "write", {"data"}, 1}, args, kwargs, a) ||
      !argument("data", a[0], data, to_bytes_view)) {
    return nullptr;
  }
  auto r = without_gil(&lock_of(self), [&] { return core(self).write(data); });
  return result_or_raise(r, [](size_t n) { return PyLong_FromSize_t(n); });
}

PyObject* conn_shutdown(PyObject* self, PyObject*) {
  auto r = without_gil(&lock_of(self), [&] { return core(self).shutdown(); });
  return result_or_raise(r, py_bool);
}

// GIL-keeping accessors: the lock, one core call, one conversion.
template <typename Get>
auto locked_get(PyObject* self, Get get) -> decltype(get(core(self))) {
  LockedWithGil guard(lock_of(self));
  return get(core(self));
}

PyObject* conn_selected_alpn(PyObject* self, PyObject*) {
  return locked_get(self, [](Connection& c) { return py_optional_str(c.selected_alpn()); });
}

PyObject* conn_version(PyObject* self, PyObject*) {
  return locked_get(self, [](Connection& c) { return py_optional_str(c.version()); });
}

PyObject* conn_cipher(PyObject* self, PyObject*) {
  return locked_get(self, [](Connection& c) -> PyObject* {
    auto cipher = c.cipher();
    if (!cipher) return py_none();
    PyRef name(py_str(cipher->name)), protocol(py_str(cipher->protocol));
    if (!name || !protocol) return nullptr;
    return Py_BuildValue("(OOi)", name.get(), protocol.get(), cipher->secret_bits);
  });
}

PyObject* conn_session(PyObject* self, PyObject*) {
  auto session = locked_get(self, [](Connection& c) { return c.session().release(); });
  return session ? wrap_session(std::unique_ptr<Session>(session)) : py_none();
}

PyObject* conn_session_reused(PyObject* self, PyObject*) {
  return locked_get(self, [](Connection& c) { return py_bool(c.session_reused()); });
}

PyObject* conn_ech_accepted(PyObject* self, PyObject*) {
  return locked_get(self, [](Connection& c) { return py_bool(c.ech_accepted()); });
}

PyObject* conn_ech_retry_configs(PyObject* self, PyObject*) {
  return locked_get(self, [](Connection& c) { return py_optional_bytes(c.ech_retry_configs()); });
}

PyObject* conn_is_server(PyObject* self, PyObject*) {
  return locked_get(self, [](Connection& c) { return py_bool(c.is_server()); });
}

PyObject* conn_peer_sni(PyObject* self, PyObject*) {
  return locked_get(self, [](Connection& c) { return py_optional_str(c.peer_sni()); });
}

PyObject* conn_observed_client_fingerprint(PyObject* self, PyObject*) {
  std::optional<Fingerprint> parsed = locked_get(self, [](Connection& c) -> std::optional<Fingerprint> {
    auto raw = c.captured_client_hello();
    if (!raw) return std::nullopt;
    auto fp = parse_client_hello(raw->data(), raw->size());
    if (!fp) return std::nullopt;  // a capture that does not parse is no observation
    return std::move(fp).value();
  });
  return parsed ? wrap_fingerprint(std::move(*parsed)) : py_none();
}

PyObject* conn_peer_chain_der(PyObject* self, PyObject*) {
  auto chain = locked_get(self, [](Connection& c) { return c.peer_chain_der(); });
  return result_or_raise(chain, py_bytes_list);
}

PyObject* conn_peer_cert_info(PyObject* self, PyObject*) {
  auto summary = locked_get(self, [](Connection& c) -> std::optional<CertSummary> {
    auto cert = c.peer_certificate();
    if (!cert) return std::nullopt;
    return summarize_certificate(cert.get());
  });
  return summary ? cert_dict(*summary) : py_none();
}

PyMethodDef kMethods[] = {
    VELK_NOARGS("do_handshake", conn_do_handshake, ""),
    VELK_KWARGS("read", conn_read, "($self, n)", ""),
    VELK_KWARGS("write", conn_write, "($self, data)", ""),
    VELK_NOARGS("shutdown", conn_shutdown, ""),
    VELK_NOARGS("selected_alpn", conn_selected_alpn, ""),
    VELK_NOARGS("version", conn_version, ""),
    VELK_NOARGS("cipher", conn_cipher, ""),
    VELK_NOARGS("session", conn_session, ""),
    VELK_NOARGS("session_reused", conn_session_reused, ""),
    VELK_NOARGS("ech_accepted", conn_ech_accepted, ""),
    VELK_NOARGS("ech_retry_configs", conn_ech_retry_configs, ""),
    VELK_NOARGS("is_server", conn_is_server, ""),
    VELK_NOARGS("peer_sni", conn_peer_sni, "Server-side: SNI value sent by the peer in its ClientHello."),
    VELK_NOARGS("observed_client_fingerprint", conn_observed_client_fingerprint,
                "Server-side: parsed [`Fingerprint`] for the captured peer ClientHello,\n"
                "or `None` if no CH was captured / this is a client connection."),
    VELK_NOARGS("peer_chain_der", conn_peer_chain_der, ""),
    VELK_NOARGS("peer_cert_info", conn_peer_cert_info,
                "Backs ``SSLObject.getpeercert(binary_form=False)``. Returns ``None`` if no peer\n"
                "certificate is available, otherwise a dict shaped like the standard library's\n"
                "``getpeercert()`` result."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<State>)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec kSpec = {"_velk.Connection", sizeof(ConnectionObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyObject* get_connection_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, kSpec);
}

PyObject* wrap_connection(std::unique_ptr<Connection> connection) {
  return wrap_state(get_connection_type(), new State(std::move(connection)));
}

}  // namespace velk::py
