// velk._capture: the native capture engine of `velk inspect`, beside _velk.
#include "capture/hello.h"
#include "capture/hello_row.h"
#include "rows.h"

namespace velk::capture::py {

PyObject* make_reader_type();

namespace {

// Accepts only bytes or a subclass, not bytearray or memoryview, and copies the data into |out|,
// so the parse works on an owned string.
bool read_bytes_arg(PyObject* arg, std::string& out) {
  char* data;
  Py_ssize_t len;
  if (!PyBytes_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes");
    return false;
  }
  if (PyBytes_AsStringAndSize(arg, &data, &len) < 0) return false;
  out.assign(data, static_cast<size_t>(len));
  return true;
}

// Describes one ClientHello. A parse failure becomes ValueError carrying the core's detail text,
// and an allocation failure becomes MemoryError through guarded.
PyObject* hello(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::string raw;
    if (!read_bytes_arg(arg, raw)) return nullptr;
    auto row = describe_hello(raw);
    if (!row) {
      PyErr_SetString(PyExc_ValueError, row.error().detail().c_str());
      return nullptr;
    }
    return row_tuple(row.value());
  });
}

// Same input path as hello, but returns only the JA3 text of the parsed hello.
PyObject* ja3(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::string raw;
    if (!read_bytes_arg(arg, raw)) return nullptr;
    auto info = parse_hello_bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    if (!info) {
      PyErr_SetString(PyExc_ValueError, info.error().detail().c_str());
      return nullptr;
    }
    return text(ja3_text(info.value()));
  });
}

PyMethodDef kFunctions[] = {
    {"hello", hello, METH_O,
     "hello(raw: bytes) -> row: the row of one ClientHello (a TLS record or the bare message); ValueError if "
     "malformed."},
    {"ja3", ja3, METH_O, "ja3(raw: bytes) -> str: the published JA3 text of a ClientHello."},
    {nullptr, nullptr, 0, nullptr},
};

// PyModule_AddObject steals the type only when it succeeds, so the reference is dropped here when
// adding fails.
int exec_module(PyObject* module) {
  PyObject* type = make_reader_type();
  if (type == nullptr) return -1;
  if (PyModule_AddObject(module, "Reader", type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Multi-phase initialisation: m_size 0 means the module keeps no per-module state, and the Reader
// type is added by exec_module.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "velk._capture",
    "The capture engine of velk inspect.",
    0,
    kFunctions,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velk::capture::py

// Returns the definition rather than a module; the interpreter then creates the module and runs
// its Py_mod_exec slot.
PyMODINIT_FUNC PyInit__capture(void) { return PyModuleDef_Init(&velk::capture::py::kModule); }
