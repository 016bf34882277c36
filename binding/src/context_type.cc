// _velk.Context: one TLS context, client (protocol 2) or server (3).
#include <functional>

#include "types.h"

namespace velk::py {
namespace {

Context& core(PyObject* self) { return *state_of<Context>(self); }

bool to_path(PyObject* obj, std::string& out) { return to_utf8(obj, out); }

PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  int32_t protocol = 2;
  if (!bind_arguments({"Context", "__new__", {"protocol"}, 0}, args, kwargs, a) ||
      !argument("protocol", a[0], protocol, to_i32)) {
    return nullptr;
  }
  if (protocol != 2 && protocol != 3) {
    PyErr_SetString(PyExc_ValueError, "protocol must be PROTOCOL_TLS_CLIENT (2) or PROTOCOL_TLS_SERVER (3)");
    return nullptr;
  }
  auto ctx = Context::create(protocol == 3);
  if (!ctx) {
    raise_error(ctx.error());
    return nullptr;
  }
  return wrap_state(reinterpret_cast<PyObject*>(type), std::move(ctx).value().release());
}

PyObject* ctx_is_server(PyObject* self, PyObject*) { return py_bool(core(self).is_server()); }
PyObject* ctx_verify_mode(PyObject* self, PyObject*) { return PyLong_FromLong(core(self).verify_mode()); }
PyObject* ctx_check_hostname(PyObject* self, PyObject*) { return py_bool(core(self).check_hostname()); }
PyObject* ctx_num_tickets(PyObject* self, PyObject*) { return PyLong_FromLong(core(self).num_tickets()); }
PyObject* ctx_verify_flags(PyObject* self, PyObject*) { return PyLong_FromUnsignedLongLong(core(self).verify_flags()); }
PyObject* ctx_ech_config_list(PyObject* self, PyObject*) { return py_optional_bytes(core(self).ech_config_list()); }

PyObject* ctx_set_verify_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  uint8_t mode;
  if (!bind_arguments({"Context", "set_verify_mode", {"mode"}, 1}, args, kwargs, a) ||
      !argument("mode", a[0], mode, to_u8)) {
    return nullptr;
  }
  if (mode > 2) {
    PyErr_SetString(PyExc_ValueError, "verify_mode must be 0, 1, or 2");
    return nullptr;
  }
  core(self).set_verify_mode(mode);
  return py_none();
}

bool to_version(PyObject* obj, TlsVersion& out) {
  uint8_t code;
  if (!to_u8(obj, code)) return false;
  switch (code) {
    case 0:
      out = TlsVersion::MinimumSupported;
      return true;
    case 2:
      out = TlsVersion::Tls1_2;
      return true;
    case 3:
      out = TlsVersion::Tls1_3;
      return true;
    case 9:
      out = TlsVersion::MaximumSupported;
      return true;
    default:
      PyErr_SetString(PyExc_ValueError, "invalid TLS version code");
      return false;
  }
}

PyObject* ctx_set_version_bounds(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  TlsVersion min, max;
  if (!bind_arguments({"Context", "set_version_bounds", {"min", "max"}, 2}, args, kwargs, a) ||
      !argument("min", a[0], min, to_version) || !argument("max", a[1], max, to_version)) {
    return nullptr;
  }
  GilReleasingWaits waits;
  return status_or_raise(core(self).set_version_bounds(min, max));
}

PyObject* ctx_set_alpn_protocols(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::vector<std::string> protocols;
  if (!bind_arguments({"Context", "set_alpn_protocols", {"protocols"}, 1}, args, kwargs, a) ||
      !argument("protocols", a[0], protocols, [](PyObject* o, auto& out) { return to_list(o, out, to_utf8); })) {
    return nullptr;
  }
  GilReleasingWaits waits;
  return status_or_raise(core(self).set_alpn_protocols(protocols));
}

// Setters of one argument: bind it, convert it, call the core.
template <typename Value, typename Arg, Status (Context::*Set)(Arg), typename Convert>
PyObject* setter(PyObject* self, PyObject* args, PyObject* kwargs, const char* method, const char* param,
                 Convert convert) {
  PyObject* a[1];
  Value value{};
  if (!bind_arguments({"Context", method, {param}, 1}, args, kwargs, a) || !argument(param, a[0], value, convert)) {
    return nullptr;
  }
  GilReleasingWaits waits;
  return status_or_raise((core(self).*Set)(value));
}

PyObject* ctx_set_ciphers(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setter<std::string, std::string_view, &Context::set_ciphers>(self, args, kwargs, "set_ciphers", "spec",
                                                                      to_utf8);
}

PyObject* ctx_set_curves_list(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setter<std::string, std::string_view, &Context::set_curves_list>(self, args, kwargs, "set_curves_list",
                                                                          "names", to_utf8);
}

PyObject* ctx_add_trusted_cert_der(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setter<std::string_view, std::string_view, &Context::add_trusted_cert_der>(
      self, args, kwargs, "add_trusted_cert_der", "der", to_bytes_view);
}

PyObject* ctx_set_session_id_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setter<std::string_view, std::string_view, &Context::set_session_id_context>(
      self, args, kwargs, "set_session_id_context", "ctx_id", to_bytes_view);
}

PyObject* ctx_set_num_tickets(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setter<uint64_t, uint64_t, &Context::set_num_tickets>(self, args, kwargs, "set_num_tickets", "n", to_u64);
}

PyObject* ctx_set_verify_flags(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setter<uint64_t, uint64_t, &Context::set_verify_flags>(self, args, kwargs, "set_verify_flags", "flags",
                                                                to_u64);
}

PyObject* ctx_set_check_hostname(PyObject* self, PyObject* args, PyObject* kwargs) {
  return setter<bool, bool, &Context::set_check_hostname>(self, args, kwargs, "set_check_hostname", "v", to_bool);
}

PyObject* ctx_load_verify_locations(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  std::optional<std::string> cafile, capath;
  if (!bind_arguments({"Context", "load_verify_locations", {"cafile", "capath"}, 0}, args, kwargs, a) ||
      !optional_argument("cafile", a[0], cafile, to_path) || !optional_argument("capath", a[1], capath, to_path)) {
    return nullptr;
  }
  auto s = without_gil(nullptr, [&] {
    return core(self).load_verify_locations(cafile ? std::optional<std::string_view>(*cafile) : std::nullopt,
                                            capath ? std::optional<std::string_view>(*capath) : std::nullopt);
  });
  return status_or_raise(s);
}

PyObject* ctx_load_default_certs(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  uint8_t purpose = 0;
  if (!bind_arguments({"Context", "load_default_certs", {"purpose"}, 0}, args, kwargs, a) ||
      !argument("purpose", a[0], purpose, to_u8)) {
    return nullptr;
  }
  if (purpose > 1) {
    PyErr_SetString(PyExc_ValueError, "purpose must be 0 (SERVER_AUTH) or 1 (CLIENT_AUTH)");
    return nullptr;
  }
  return status_or_raise(without_gil(nullptr, [&] { return core(self).load_default_certs(); }));
}

PyObject* ctx_load_cert_chain(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  std::string_view cert_pem;
  std::optional<std::string_view> key_pem, password;
  if (!bind_arguments({"Context", "load_cert_chain", {"cert_pem", "key_pem", "password"}, 1}, args, kwargs, a) ||
      !argument("cert_pem", a[0], cert_pem, to_bytes_view) ||
      !optional_argument("key_pem", a[1], key_pem, to_bytes_view) ||
      !optional_argument("password", a[2], password, to_bytes_view)) {
    return nullptr;
  }
  // The core wipes its copy of the password once the key is read.
  std::optional<std::string> secret;
  if (password) secret.emplace(*password);
  auto s = without_gil(nullptr, [&] { return core(self).load_cert_chain(cert_pem, key_pem, std::move(secret)); });
  return status_or_raise(s);
}

PyObject* ctx_cert_store_counts(PyObject* self, PyObject*) {
  const auto [certs, crls] = core(self).cert_store_counts();
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(certs), static_cast<unsigned long long>(crls));
}

PyObject* ctx_ca_certs_der(PyObject* self, PyObject*) { return py_bytes_list(core(self).ca_certs_der()); }

PyObject* ctx_decode_cert_der(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string_view der;
  if (!bind_arguments({"Context", "decode_cert_der", {"der"}, 1}, args, kwargs, a) ||
      !argument("der", a[0], der, to_bytes_view)) {
    return nullptr;
  }
  auto summary = summarize_certificate_der(der);
  return summary ? cert_dict(*summary) : py_none();
}

bool to_fingerprint(PyObject* obj, const Fingerprint*& out) {
  if (!check_instance(obj, get_fingerprint_type(), "Fingerprint")) return false;
  out = state_of<Fingerprint>(obj);
  return true;
}

PyObject* ctx_set_fingerprint(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::optional<const Fingerprint*> fp;
  if (!bind_arguments({"Context", "set_fingerprint", {"fp"}, 1}, args, kwargs, a) ||
      !optional_argument("fp", a[0], fp, to_fingerprint)) {
    return nullptr;
  }
  return status_or_raise(core(self).set_fingerprint(fp ? std::optional<Fingerprint>(**fp) : std::nullopt));
}

PyObject* ctx_fingerprint(PyObject* self, PyObject*) {
  auto fp = core(self).fingerprint();
  return fp ? wrap_fingerprint(std::move(*fp)) : py_none();
}

// Beside set_fingerprint: the exact form a preset switches on (None: off).
PyObject* ctx_set_exact_hello(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[8];
  bool enabled = false;
  ExactHello exact;
  std::optional<std::string_view> anchors;
  std::vector<uint16_t> dc;
  const auto u16_list = [](PyObject* obj, std::vector<uint16_t>& out) {
    return obj == Py_None || to_list(obj, out, to_u16);
  };
  if (!bind_arguments({"Context",
                       "set_exact_hello",
                       {"enabled", "permute_extensions", "padding", "signature_algorithms_grease", "trust_anchors",
                        "delegated_credentials", "ech_grease_aead", "ech_grease_payload_length"},
                       1},
                      args, kwargs, a) ||
      !argument("enabled", a[0], enabled, to_bool) ||
      !argument("permute_extensions", a[1], exact.permute_extensions, to_bool) ||
      !argument("padding", a[2], exact.padding, to_bool) ||
      !optional_argument("signature_algorithms_grease", a[3], exact.signature_algorithms_grease, to_u16) ||
      !optional_argument("trust_anchors", a[4], anchors, to_bytes_view) ||
      !argument("delegated_credentials", a[5], dc, u16_list) ||
      !argument("ech_grease_aead", a[6], exact.ech_grease_aead, to_u16) ||
      !argument("ech_grease_payload_length", a[7], exact.ech_grease_payload_length, to_u16)) {
    return nullptr;
  }
  if (anchors) {
    exact.request_trust_anchors = true;
    exact.trust_anchors.assign(anchors->begin(), anchors->end());
  }
  exact.delegated_credentials = std::move(dc);
  return status_or_raise(
      core(self).set_exact_hello(enabled ? std::optional<ExactHello>(std::move(exact)) : std::nullopt));
}

PyObject* ctx_set_keylog_filename(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::optional<std::string> path;
  if (!bind_arguments({"Context", "set_keylog_filename", {"path"}, 1}, args, kwargs, a) ||
      !optional_argument("path", a[0], path, to_path)) {
    return nullptr;
  }
  GilReleasingWaits waits;
  return status_or_raise(core(self).set_keylog_filename(path ? std::optional<std::string_view>(*path) : std::nullopt));
}

PyObject* ctx_set_sni_callback(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_arguments({"Context", "set_sni_callback", {"callback"}, 1}, args, kwargs, a)) return nullptr;
  PyObject* callback = a[0];
  if (callback != Py_None && !PyCallable_Check(callback)) {
    PyErr_SetString(PyExc_TypeError, "SNI callback must be callable or None");
    return nullptr;
  }
  return status_or_raise(core(self).set_sni_callback(callback == Py_None ? nullptr : make_sni_callback(callback)));
}

PyObject* ctx_set_ech_configs(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::optional<std::string_view> ech;
  if (!bind_arguments({"Context", "set_ech_configs", {"ech"}, 1}, args, kwargs, a) ||
      !optional_argument("ech", a[0], ech, to_bytes_view)) {
    return nullptr;
  }
  std::optional<std::vector<uint8_t>> list;
  if (ech) list.emplace(ech->begin(), ech->end());
  return wrap_context(core(self).set_ech_configs(std::move(list)));
}

bool to_memory_bio(PyObject* obj, Locked<MemoryBio>*& out) {
  if (!check_instance(obj, get_memory_bio_type(), "MemoryBio")) return false;
  out = state_of<Locked<MemoryBio>>(obj);
  return true;
}

bool to_session(PyObject* obj, Locked<Session>*& out) {
  if (!check_instance(obj, get_session_type(), "Session")) return false;
  out = state_of<Locked<Session>>(obj);
  return true;
}

PyObject* ctx_wrap_bio(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  Locked<MemoryBio>* incoming;
  Locked<MemoryBio>* outgoing;
  std::optional<std::string> hostname;
  std::optional<Locked<Session>*> session;
  if (!bind_arguments({"Context", "wrap_bio", {"incoming", "outgoing", "server_hostname", "session"}, 2}, args, kwargs,
                      a) ||
      !argument("incoming", a[0], incoming, to_memory_bio) || !argument("outgoing", a[1], outgoing, to_memory_bio) ||
      !optional_argument("server_hostname", a[2], hostname, to_utf8) ||
      !optional_argument("session", a[3], session, to_session)) {
    return nullptr;
  }
  if (incoming == outgoing) {
    // One pipe for both directions would take its lock twice.
    raise_error(CoreError::usage("incoming and outgoing must be different MemoryBio objects"));
    return nullptr;
  }
  // The pipes' locks in one global order (by address), then the session's:
  // two threads wrapping the same pipes in opposite roles must not each hold
  // one and wait for the other.
  Locked<MemoryBio>* first = std::min(incoming, outgoing, std::less<>());
  Locked<MemoryBio>* second = first == incoming ? outgoing : incoming;
  auto conn = [&] {
    LockedAllWithGil locks;
    locks.add(first->lock);
    locks.add(second->lock);
    if (session) locks.add((*session)->lock);
    GilReleasingWaits waits;
    return core(self).wrap_bio(*incoming->core, *outgoing->core,
                               hostname ? std::optional<std::string_view>(*hostname) : std::nullopt,
                               session ? (*session)->core.get() : nullptr);
  }();
  if (!conn) {
    raise_error(conn.error());
    return nullptr;
  }
  return wrap_connection(std::move(conn).value(), self);
}

PyMethodDef kMethods[] = {
    VELK_NOARGS("is_server", ctx_is_server, "Whether this context handshakes as a TLS server."),
    VELK_KWARGS("set_verify_mode", ctx_set_verify_mode, "($self, mode)", ""),
    VELK_NOARGS("verify_mode", ctx_verify_mode, ""),
    VELK_KWARGS("set_check_hostname", ctx_set_check_hostname, "($self, v)", ""),
    VELK_NOARGS("check_hostname", ctx_check_hostname, ""),
    VELK_KWARGS("set_version_bounds", ctx_set_version_bounds, "($self, min, max)", ""),
    VELK_KWARGS("set_alpn_protocols", ctx_set_alpn_protocols, "($self, protocols)", ""),
    VELK_KWARGS("set_ciphers", ctx_set_ciphers, "($self, spec)", ""),
    VELK_KWARGS("load_verify_locations", ctx_load_verify_locations, "($self, cafile=None, capath=None)", ""),
    VELK_KWARGS("add_trusted_cert_der", ctx_add_trusted_cert_der, "($self, der)", ""),
    VELK_KWARGS("load_default_certs", ctx_load_default_certs, "($self, purpose=0)", ""),
    VELK_KWARGS("load_cert_chain", ctx_load_cert_chain, "($self, cert_pem, key_pem=None, password=None)", ""),
    VELK_NOARGS("cert_store_counts", ctx_cert_store_counts,
                "Return ``(x509_count, crl_count)`` for the trust store. Callers in\n"
                "Python build the ``ssl.SSLContext.cert_store_stats()`` dict from this."),
    VELK_NOARGS("ca_certs_der", ctx_ca_certs_der,
                "Return every CA cert in the trust store as a list of DER bytes.\n"
                "Mirrors ``ssl.SSLContext.get_ca_certs(binary_form=True)``."),
    VELK_KWARGS("decode_cert_der", ctx_decode_cert_der, "($self, der)",
                "Decode a raw DER X.509 certificate into the standard-library-shaped\n"
                "certificate dict. Backs ``get_ca_certs(binary_form=False)`` and the\n"
                "caller's certificate-information shim. Returns ``None`` for empty or\n"
                "malformed input."),
    VELK_KWARGS("set_fingerprint", ctx_set_fingerprint, "($self, fp)", ""),
    VELK_KWARGS("set_exact_hello", ctx_set_exact_hello,
                "($self, enabled, permute_extensions=True, padding=True, signature_algorithms_grease=None, "
                "trust_anchors=None, delegated_credentials=None, ech_grease_aead=0, ech_grease_payload_length=0)",
                ""),
    VELK_NOARGS("fingerprint", ctx_fingerprint, ""),
    VELK_KWARGS("set_session_id_context", ctx_set_session_id_context, "($self, ctx_id)", ""),
    VELK_KWARGS("set_curves_list", ctx_set_curves_list, "($self, names)",
                "`set_ecdh_curve` accepts either a single curve name or an\nOpenSSL-style colon-separated list."),
    VELK_KWARGS("set_num_tickets", ctx_set_num_tickets, "($self, n)", ""),
    VELK_NOARGS("num_tickets", ctx_num_tickets, ""),
    VELK_NOARGS("verify_flags", ctx_verify_flags, ""),
    VELK_KWARGS("set_verify_flags", ctx_set_verify_flags, "($self, flags)", ""),
    VELK_KWARGS("set_keylog_filename", ctx_set_keylog_filename, "($self, path)",
                "`path = None` clears the keylog callback."),
    VELK_KWARGS("set_sni_callback", ctx_set_sni_callback, "($self, callback)",
                "Install (or clear, with `None`) a server-side SNI dispatcher. The\n"
                "callable receives `(SniHandshakeView, server_name)` where `server_name`\n"
                "is the SNI string the client sent or `None`. Return `None` to accept\n"
                "the handshake (optionally after calling `view.swap_context(other_ctx)`)\n"
                "or an `int` in `0..=255` to abort with that TLS alert.\n\n"
                "Server-side only. Raises on a client context."),
    VELK_KWARGS("set_ech_configs", ctx_set_ech_configs, "($self, ech)", ""),
    VELK_NOARGS("ech_config_list", ctx_ech_config_list,
                "Test diagnostic: read back the ECHConfigList installed on this context\n"
                "(``None`` when none is installed)."),
    VELK_KWARGS("wrap_bio", ctx_wrap_bio, "($self, incoming, outgoing, server_hostname=None, session=None)", ""),
    {nullptr, nullptr, 0, nullptr},
};

// The SNI callable lives in a registry entry of the SSL_CTX, out of the
// collector's sight. A context that is the only one on its SSL_CTX owns that
// entry, so it reports the callable as its reference, and clearing it drops
// the entry: a cycle through the callback (an object holding a context whose
// callback is one of its bound methods) is then collected. Contexts sharing
// an SSL_CTX (set_ech_configs) cannot say which of them owns it and report
// nothing.
PyObject* owned_sni_callable(PyObject* self) {
  const Context& ctx = core(self);
  if (!ctx.sole_user_of_ssl_ctx()) return nullptr;
  auto callback = ctx.sni_callback();
  return sni_callable(callback.get());
}

int context_traverse(PyObject* self, visitproc visit, void* arg) {
  if (state_of<Context>(self) != nullptr) Py_VISIT(owned_sni_callable(self));
  return visit_heap_type(self, visit, arg);
}

int context_clear(PyObject* self) {
  if (state_of<Context>(self) != nullptr && owned_sni_callable(self) != nullptr) {
    Status s = core(self).set_sni_callback(nullptr);
    (void)s;  // only fails on client contexts, which never have a callback
  }
  return 0;
}

void context_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  delete state_of<Context>(self);
  free_instance(self);
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(VELK_GUARD(context_new))},
    {Py_tp_dealloc, reinterpret_cast<void*>(context_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(context_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(context_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("Context(protocol=2)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec = {"_velk.Context", sizeof(ContextObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

PyObject* get_context_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, kSpec);
}

PyObject* wrap_context(std::unique_ptr<Context> context) { return wrap_state(get_context_type(), context.release()); }

}  // namespace velk::py
