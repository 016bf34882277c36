// _velk.Fingerprint: an immutable wrapper around one fingerprint record.
#include <string>

#include "args.h"
#include "errors.h"
#include "fingerprint/capture.h"
#include "fingerprint/ja4.h"
#include "quote.h"
#include "types.h"

namespace velk::py {
namespace {

Fingerprint& record_of(PyObject* self) { return *state_of<Fingerprint>(self); }

bool to_ech(PyObject* obj, EchMode& out) {
  if (obj == nullptr || obj == Py_None) {
    out = EchMode::off();
  } else if (PyBool_Check(obj)) {
    out = obj == Py_True ? EchMode::grease() : EchMode::off();
  } else if (PyBytes_Check(obj)) {
    std::string_view bytes;
    if (!to_bytes_view(obj, bytes)) return false;
    out = EchMode::with_config(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  } else {
    PyErr_SetString(PyExc_ValueError, "ech must be bool or bytes");
    return false;
  }
  return true;
}

// List parameters take None as an empty list.
bool u16_list(PyObject* obj, std::vector<uint16_t>& out) { return obj == Py_None || to_list(obj, out, to_u16); }
bool str_list(PyObject* obj, std::vector<std::string>& out) { return obj == Py_None || to_list(obj, out, to_utf8); }

const Signature kNewSignature = {
    "Fingerprint",
    "__new__",
    {"cipher_suites", "extensions_order", "supported_groups", "key_shares", "signature_algorithms", "alpn", "alps",
     "alps_use_new_codepoint", "compress_certificate", "record_size_limit", "grease", "ech", "padding"},
    0,
};

PyObject* fingerprint_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[13];
  if (!bind_arguments(kNewSignature, args, kwargs, a)) return nullptr;

  Fingerprint fp;
  std::vector<std::string> compression_names;
  if (!argument("cipher_suites", a[0], fp.cipher_suites, u16_list) ||
      !argument("extensions_order", a[1], fp.extensions_order, u16_list) ||
      !argument("supported_groups", a[2], fp.supported_groups, u16_list) ||
      !argument("key_shares", a[3], fp.key_shares, u16_list) ||
      !argument("signature_algorithms", a[4], fp.signature_algorithms, u16_list) ||
      !argument("alpn", a[5], fp.alpn, str_list) || !argument("alps", a[6], fp.alps, str_list) ||
      !argument("alps_use_new_codepoint", a[7], fp.alps_use_new_codepoint, to_bool) ||
      !argument("compress_certificate", a[8], compression_names, str_list) ||
      !optional_argument("record_size_limit", a[9], fp.record_size_limit, to_u16) ||
      !argument("grease", a[10], fp.grease, to_bool) || !optional_argument("padding", a[12], fp.padding, to_u64)) {
    return nullptr;
  }
  for (const std::string& name : compression_names) {
    auto alg = cert_compression_from_name(name);
    if (!alg) {
      const std::string msg =
          "unknown compress_certificate algorithm: " + quote_for_message(name) + " (allowed: zlib, brotli, zstd)";
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return nullptr;
    }
    fp.compress_certificate.push_back(*alg);
  }
  if (!to_ech(a[11], fp.ech)) return nullptr;

  return wrap_state(reinterpret_cast<PyObject*>(type), new Fingerprint(std::move(fp)));
}

template <typename T, typename Make>
PyObject* new_list(const std::vector<T>& values, Make make) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); i++) {
    PyObject* item = make(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// One field-map value as a Python object.
PyObject* field_to_python(const FieldValue& value) {
  struct Visitor {
    PyObject* operator()(const std::vector<uint16_t>& v) const {
      return new_list(v, [](uint16_t x) { return PyLong_FromLong(x); });
    }
    PyObject* operator()(const std::vector<std::string>& v) const {
      return new_list(v, [](const std::string& x) { return py_str(x); });
    }
    PyObject* operator()(const std::optional<uint16_t>& v) const {
      if (!v) return py_none();
      return PyLong_FromLong(*v);
    }
    PyObject* operator()(const std::optional<uint64_t>& v) const {
      if (!v) return py_none();
      return PyLong_FromUnsignedLongLong(*v);
    }
    PyObject* operator()(bool v) const { return PyBool_FromLong(v); }
    PyObject* operator()(const std::string& v) const { return py_str(v); }
    PyObject* operator()(const std::vector<uint8_t>& v) const { return py_bytes(v); }
  };
  return std::visit(Visitor{}, value);
}

PyObject* fingerprint_to_dict(PyObject* self, PyObject*) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : to_map(record_of(self))) {
    PyRef item(field_to_python(value));
    if (!item || PyDict_SetItemString(dict.get(), name.c_str(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* fingerprint_ja3_string(PyObject* self, PyObject*) { return py_str(ja3_string(record_of(self))); }
PyObject* fingerprint_ja3_hash(PyObject* self, PyObject*) { return py_str(ja3_hash(record_of(self))); }
PyObject* fingerprint_ja4_string(PyObject* self, PyObject*) { return py_str(ja4(record_of(self))); }

const Signature kFromCaptureSignature = {"Fingerprint", "from_capture", {"raw"}, 1};

PyObject* fingerprint_from_capture(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* raw;
  if (!bind_arguments(kFromCaptureSignature, args, kwargs, &raw)) return nullptr;
  std::string_view bytes;
  if (!convert_argument("raw", [&] { return to_bytes_view(raw, bytes); })) return nullptr;
  auto parsed = parse_client_hello(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!parsed) {
    raise_error(parsed.error());
    return nullptr;
  }
  return wrap_fingerprint(std::move(parsed).value());
}

PyMethodDef kMethods[] = {
    {"to_dict", VELK_GUARD(fingerprint_to_dict), METH_NOARGS, "to_dict($self)\n--\n\n"},
    {"ja3_string", VELK_GUARD(fingerprint_ja3_string), METH_NOARGS, "ja3_string($self)\n--\n\n"},
    {"ja3_hash", VELK_GUARD(fingerprint_ja3_hash), METH_NOARGS, "ja3_hash($self)\n--\n\n"},
    {"ja4_string", VELK_GUARD(fingerprint_ja4_string), METH_NOARGS, "ja4_string($self)\n--\n\n"},
    {"ja4_hash", VELK_GUARD(fingerprint_ja4_string), METH_NOARGS, "ja4_hash($self)\n--\n\n"},
    {"from_capture", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELK_GUARD(fingerprint_from_capture))),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_capture(raw)\n--\n\nParse a raw ClientHello record and return a fresh Fingerprint."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(VELK_GUARD(fingerprint_new))},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<Fingerprint>)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(
                    "Fingerprint(cipher_suites=None, extensions_order=None, supported_groups=None, key_shares=None, "
                    "signature_algorithms=None, alpn=None, alps=None, alps_use_new_codepoint=True, "
                    "compress_certificate=None, record_size_limit=None, grease=True, ech=None, padding=None)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec = {"_velk.Fingerprint", sizeof(FingerprintObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyObject* get_fingerprint_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, kSpec);
}

PyObject* wrap_fingerprint(Fingerprint record) {
  return wrap_state(get_fingerprint_type(), new Fingerprint(std::move(record)));
}

}  // namespace velk::py
