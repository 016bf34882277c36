#include "errors.h"

namespace velk::py {

PyObject* core_error_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("_velk.CoreError", nullptr, nullptr, nullptr);
    if (type == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    }
  }
  return type;
}

namespace {

// The message the binding passes on: the bare detail for Verification and
// Protocol, the rendered text for every other kind.
std::string python_message(const CoreError& error) {
  switch (error.kind()) {
    case ErrorKind::Verification:
    case ErrorKind::Protocol:
      return error.detail();
    default:
      return error.display();
  }
}

void raise_core_error(const CoreError& error) {
  PyObject* type = core_error_type();
  if (type == nullptr) return;
  const std::string_view kind = error_kind_name(error.kind());
  const std::string message = python_message(error);
  PyRef instance(PyObject_CallFunction(type, "s#s#", kind.data(), static_cast<Py_ssize_t>(kind.size()), message.data(),
                                       static_cast<Py_ssize_t>(message.size())));
  if (!instance) return;
  if (error.kind() == ErrorKind::Verification) {
    PyRef code(PyLong_FromLongLong(error.verify_code().value_or(0)));
    if (!code || PyObject_SetAttrString(instance.get(), "verify_code", code.get()) < 0) {
      PyErr_Clear();
    }
  }
  PyErr_SetObject(type, instance.get());
}

}  // namespace

namespace {

// Sets |type| with |message|, which may hold NUL characters (from paths).
void raise_text(PyObject* type, const std::string& message) {
  PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

}  // namespace

void raise_error(const CoreError& error) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  switch (error.kind()) {
    case ErrorKind::Usage:
      raise_text(PyExc_ValueError, error.display());
      break;
    case ErrorKind::Unsupported:
      raise_text(PyExc_NotImplementedError, error.display());
      break;
    default:
      raise_core_error(error);
      break;
  }
  PyGILState_Release(gil);
}

}  // namespace velk::py
