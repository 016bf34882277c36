/*
 * Maps a Python call's positional tuple and keyword dict onto a Signature's parameter slots, then
 * converts the bound objects into C++ values with CPython-style TypeError and OverflowError
 * messages. bind_arguments fills one borrowed slot per parameter and checks for surplus, unknown,
 * duplicate and missing arguments. The to_* converters each take one bound object. Every failing
 * function leaves a Python exception set and returns false. prefix_argument_error then rewrites a
 * plain TypeError so it names the parameter that failed.
 */
#include "args.h"

#include <climits>
#include <cstdint>
#include <vector>

namespace velk::py {
namespace {

// Gives the method name used in every message, e.g. cls "Connection" and func "read" give
// "Connection.read()".
std::string display_name(const Signature& sig) { return std::string(sig.cls) + "." + sig.func + "()"; }

// 'a', 'a' and 'b', 'a', 'b', and 'c'
std::string quoted_list(const std::vector<const char*>& names) {
  // A separator goes before each name after the first, and " and " only before the last. Two names
  // get no comma ('a' and 'b'); three give 'a', 'b', and 'c'.
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i != 0) {
      if (names.size() > 2) out += ',';
      out += (i == names.size() - 1) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

void raise_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

// Always returns false so the caller can return it directly. Example: required 1, two params and 3
// given produce "X.f() takes from 1 to 2 positional arguments but 3 were given".
bool too_many_positional(const Signature& sig, size_t given) {
  const size_t max = sig.params.size();
  std::string msg = display_name(sig);
  if (sig.required != max) {
    msg += " takes from " + std::to_string(sig.required) + " to " + std::to_string(max);
  } else {
    msg += " takes " + std::to_string(max);
  }
  msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise_type_error(msg);
  return false;
}

// Returns the parameter index of keyword |key|, or -1.
Py_ssize_t param_index(const Signature& sig, PyObject* key) {
  // The scan is linear in parameter order and the first matching name wins.
  Py_ssize_t i = 0;
  for (const char* name : sig.params) {
    if (PyUnicode_CompareWithASCIIString(key, name) == 0) return i;
    i++;
  }
  return -1;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const size_t nparams = sig.params.size();
  // Every slot starts as nullptr, which is what the duplicate and missing checks below take to
  // mean "not given".
  for (size_t i = 0; i < nparams; i++) out[i] = nullptr;
  // A null args is treated as an empty positional tuple.
  const Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (static_cast<size_t>(npos) > nparams) return too_many_positional(sig, npos);
  // PyTuple_GetItem gives borrowed references, valid while the caller holds args.
  for (Py_ssize_t i = 0; i < npos; i++) out[i] = PyTuple_GetItem(args, i);

  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // Non-str keys count as unknown, so they also get the "unexpected keyword argument" message
      // through str().
      const Py_ssize_t i = PyUnicode_Check(key) ? param_index(sig, key) : -1;
      if (i < 0) {
        // If str() or UTF-8 encoding fails, that exception stays set in place of the TypeError.
        PyRef text(PyObject_Str(key));
        if (!text) return false;
        PyRef utf8(PyUnicode_AsUTF8String(text.get()));
        if (!utf8) return false;
        raise_type_error(display_name(sig) + " got an unexpected keyword argument '" + PyBytes_AsString(utf8.get()) +
                         "'");
        return false;
      }
      // Dict keys are unique, so a filled slot here was filled positionally, e.g. f(1, n=2) where
      // n is the first parameter.
      if (out[i] != nullptr) {
        raise_type_error(display_name(sig) + " got multiple values for argument '" + *(sig.params.begin() + i) + "'");
        return false;
      }
      out[i] = value;
    }
  }

  std::vector<const char*> missing;
  // Only the first |required| slots must be filled; later ones may stay nullptr for callers to
  // treat as defaults. Missing names are listed in parameter order.
  for (size_t i = 0; i < sig.required; i++) {
    if (out[i] == nullptr) missing.push_back(*(sig.params.begin() + i));
  }
  if (!missing.empty()) {
    raise_type_error(display_name(sig) + " missing " + std::to_string(missing.size()) + " required positional " +
                     (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
    return false;
  }
  return true;
}

// Falls back to "object" and clears the error, so building a message never fails.
std::string type_name(PyObject* obj) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  PyRef utf8(PyUnicode_AsUTF8String(name.get()));
  if (!utf8) {
    PyErr_Clear();
    return "object";
  }
  return PyBytes_AsString(utf8.get());
}

void raise_not_instance(PyObject* obj, const char* target) {
  std::string msg = "'";
  // None reads "'None' is not an instance of 'bool'"; anything else reads e.g. "'int' object is
  // not an instance of 'bool'".
  if (obj == Py_None) {
    msg += "None' is not";
  } else {
    msg += type_name(obj);
    msg += "' object is not";
  }
  msg += " an instance of '";
  msg += target;
  msg += "'";
  raise_type_error(msg);
}

namespace {

// Integers narrower than 64 bits: any __index__ object in [lo, hi].
template <typename T>
bool to_narrow(PyObject* obj, T& out, long long lo, long long hi) {
  // PyNumber_Index accepts ints and objects with __index__, and raises TypeError for floats.
  PyRef index(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  // The overflow flag covers values beyond long long without setting an error, so it is checked
  // apart from the -1 sentinel; e.g. to_u8 given 256 gets OverflowError.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

}  // namespace

bool to_u8(PyObject* obj, uint8_t& out) { return to_narrow(obj, out, 0, 0xFF); }
bool to_u16(PyObject* obj, uint16_t& out) { return to_narrow(obj, out, 0, 0xFFFF); }
bool to_i32(PyObject* obj, int32_t& out) { return to_narrow(obj, out, INT32_MIN, INT32_MAX); }

// There is no check beyond long long range; PyLong_AsLongLong raises OverflowError itself.
bool to_i64(PyObject* obj, int64_t& out) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return false;
  const long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_u64(PyObject* obj, uint64_t& out) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return false;
  // Negative values raise OverflowError here. The all-ones result is also a valid value, so only
  // an error that is set marks a failure.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool to_bool(PyObject* obj, bool& out) {
  // Only True and False pass; ints such as 1 are rejected.
  if (!PyBool_Check(obj)) {
    raise_not_instance(obj, "bool");
    return false;
  }
  out = obj == Py_True;
  return true;
}

bool to_utf8(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    return false;
  }
  // Encoding fails for lone surrogates. The copy uses the explicit length, so embedded NULs are
  // kept.
  PyRef utf8(PyUnicode_AsUTF8String(obj));
  if (!utf8) return false;
  char* data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &len) < 0) return false;
  out.assign(data, static_cast<size_t>(len));
  return true;
}

bool to_bytes_view(PyObject* obj, std::string_view& out) {
  // bytes subclasses pass but bytearray and memoryview do not. The view points into obj's own
  // buffer.
  if (!PyBytes_Check(obj)) {
    raise_not_instance(obj, "bytes");
    return false;
  }
  char* data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return false;
  out = std::string_view(data, static_cast<size_t>(len));
  return true;
}

bool check_sequence(PyObject* obj) {
  // A str is a sequence of one-character strings, so it is rejected first to stop "abc" being
  // taken as three items.
  if (PyUnicode_Check(obj)) {
    raise_type_error("a str cannot be taken as a sequence of items");
    return false;
  }
  if (!PySequence_Check(obj)) {
    raise_not_instance(obj, "Sequence");
    return false;
  }
  return true;
}

void prefix_argument_error(const char* name) {
  PyObject *type, *value, *traceback;
  // The fetch takes ownership of the current exception. Anything but exactly TypeError, including
  // its subclasses and OverflowError, is put back unchanged.
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalizing makes value an exception instance, as str() and PyException_GetCause need.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  PyRef text(PyObject_Str(value));
  PyRef utf8(text ? PyUnicode_AsUTF8String(text.get()) : nullptr);
  // If str() or encoding fails, the PyRefs drop the original exception and that failure's
  // exception stays set.
  if (!utf8) return;
  const std::string message = std::string("argument '") + name + "': " + PyBytes_AsString(utf8.get());
  // Example: "argument 'n': 'str' object cannot be interpreted as an integer".
  PyRef replacement(PyObject_CallFunction(PyExc_TypeError, "s", message.c_str()));
  if (!replacement) return;
  // The new error's cause is the original's own cause (steals a reference).
  PyException_SetCause(replacement.get(), PyException_GetCause(value));
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

}  // namespace velk::py
