// Certificate summaries as getpeercert()-shaped dictionaries.
#include "types.h"

namespace velk::py {
namespace {

// ((attribute, value),) per RDN, each entry its own single-pair RDN.
PyObject* rdn_tuple(const CertSummary::Pairs& entries) {
  // Each entry becomes its own one-pair RDN, so pairs A and B give (((A),), ((B),)) as getpeercert
  // does. Py_BuildValue takes its own references, so the PyRefs release theirs.
  PyRef out(PyTuple_New(static_cast<Py_ssize_t>(entries.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < entries.size(); i++) {
    PyRef attr(py_str(entries[i].first)), value(py_str(entries[i].second));
    // On any failure the error stays set and out's PyRef frees the partly filled tuple.
    if (!attr || !value) return nullptr;
    PyObject* rdn = Py_BuildValue("((OO))", attr.get(), value.get());
    if (rdn == nullptr) return nullptr;
    // PyTuple_SetItem steals rdn, so it needs no release here.
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), rdn);
  }
  return out.release();
}

// Unlike rdn_tuple, the pairs stay flat, e.g. (("DNS", name),) as subjectAltName is shaped.
PyObject* pair_tuple(const CertSummary::Pairs& pairs) {
  PyRef out(PyTuple_New(static_cast<Py_ssize_t>(pairs.size())));
  if (!out) return nullptr;
  for (size_t i = 0; i < pairs.size(); i++) {
    PyRef type(py_str(pairs[i].first)), value(py_str(pairs[i].second));
    if (!type || !value) return nullptr;
    PyObject* pair = PyTuple_Pack(2, type.get(), value.get());
    if (pair == nullptr) return nullptr;
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return out.release();
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // Takes ownership of value even on failure, so callers pass new references inline. A null value
  // means its builder failed, and false is returned with that error set.
  PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace

PyObject* cert_dict(const CertSummary& s) {
  PyRef dict(PyDict_New());
  if (!dict || !set_item(dict.get(), "subject", rdn_tuple(s.subject)) ||
      !set_item(dict.get(), "issuer", rdn_tuple(s.issuer)) ||
      !set_item(dict.get(), "version", PyLong_FromLongLong(s.version)) ||
      !set_item(dict.get(), "serialNumber", py_str(s.serial)) ||
      !set_item(dict.get(), "notBefore", py_str(s.not_before)) ||
      !set_item(dict.get(), "notAfter", py_str(s.not_after))) {
    return nullptr;
  }
  // subjectAltName is left out entirely when the certificate has no alternative names.
  if (!s.alt_names.empty() && !set_item(dict.get(), "subjectAltName", pair_tuple(s.alt_names))) return nullptr;
  return dict.release();
}

}  // namespace velk::py
