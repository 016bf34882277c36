// velk._h2: the HTTP/2 client session of velk.http (nghttp2 without I/O),
// beside _velk.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velk::h2::py {

PyObject* make_session_type();

namespace {

int exec_module(PyObject* module) {
  PyObject* type = make_session_type();
  if (type == nullptr) return -1;
  if (PyModule_AddObject(module, "Session", type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "velk._h2",
    "The HTTP/2 client session of velk.http, over nghttp2, without I/O.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velk::h2::py

PyMODINIT_FUNC PyInit__h2(void) { return PyModuleDef_Init(&velk::h2::py::kModule); }
