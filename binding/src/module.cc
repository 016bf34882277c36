// The _velk module: multi-phase initialisation and the module's contents.
#include "errors.h"
#include "fingerprint/ja4.h"
#include "lib.h"
#include "types.h"

namespace velk::py {
namespace {

// Sets module.<name> and appends the name to __all__.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
    Py_INCREF(all);
  }
  PyRef owned_all(all);
  PyRef owned_name(PyUnicode_FromString(name));
  if (!owned_name || PyList_Append(all, owned_name.get()) < 0) return false;
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return false;
  }
  return true;
}

bool add_string(PyObject* module, const char* name, const std::string& text) {
  PyRef value(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  return value && add_public(module, name, value.get());
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_velk exec slot expects a module object");
    return -1;
  }
  const bool ok =
      add_public(module, "MemoryBio", get_memory_bio_type()) && add_public(module, "Session", get_session_type()) &&
      add_public(module, "Fingerprint", get_fingerprint_type()) && add_public(module, "Context", get_context_type()) &&
      add_public(module, "Connection", get_connection_type()) &&
      add_public(module, "SniHandshakeView", get_sni_view_type()) &&
      add_public(module, "CoreError", core_error_type()) && add_string(module, "BORINGSSL_VERSION", version_string()) &&
      add_string(module, "JA4_SPEC_VERSION", kJa4SpecVersion);
  return ok ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_velk", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velk::py

PyMODINIT_FUNC PyInit__velk(void) { return PyModuleDef_Init(&velk::py::kModule); }
