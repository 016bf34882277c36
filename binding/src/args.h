// Argument binding and conversion with CPython-style messages. Every function
// returns false with a Python exception set when it fails.
#pragma once

#include "py_ref.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::py {

struct Signature {
  const char* cls;   // class name, e.g. "Fingerprint"
  const char* func;  // method name, e.g. "__new__"
  std::initializer_list<const char*> params;
  size_t required;  // the first |required| params have no default
};

// Binds positional and keyword arguments to |sig|'s parameters. |out| gets
// one borrowed reference per parameter, nullptr for those not given.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The type's __name__, for messages.
std::string type_name(PyObject* obj);
// TypeError "'{}' object is not an instance of '{}'" (or the None form).
void raise_not_instance(PyObject* obj, const char* target);

bool to_u8(PyObject* obj, uint8_t& out);
bool to_u16(PyObject* obj, uint16_t& out);
bool to_i32(PyObject* obj, int32_t& out);
bool to_i64(PyObject* obj, int64_t& out);
bool to_u64(PyObject* obj, uint64_t& out);
bool to_bool(PyObject* obj, bool& out);
bool to_utf8(PyObject* obj, std::string& out);
// A view of a bytes object's buffer; valid while the object lives.
bool to_bytes_view(PyObject* obj, std::string_view& out);

// Converts every item of a sequence (not a str) with |convert|.
template <typename T, typename Convert>
bool to_list(PyObject* obj, std::vector<T>& out, Convert convert);
bool check_sequence(PyObject* obj);

// After a failed conversion of parameter |name|: a plain TypeError becomes
// TypeError "argument '{name}': {message}" keeping the original's cause.
void prefix_argument_error(const char* name);

template <typename Convert>
bool convert_argument(const char* name, Convert&& convert) {
  if (convert()) return true;
  prefix_argument_error(name);
  return false;
}

// Converts parameter |name| (when given) into |out|.
template <typename T, typename Convert>
bool argument(const char* name, PyObject* obj, T& out, Convert convert) {
  if (obj == nullptr) return true;
  return convert_argument(name, [&] { return convert(obj, out); });
}

// As argument(), for parameters that also accept None (left as nothing).
template <typename T, typename Convert>
bool optional_argument(const char* name, PyObject* obj, std::optional<T>& out, Convert convert) {
  if (obj == nullptr || obj == Py_None) return true;
  T value;
  if (!convert_argument(name, [&] { return convert(obj, value); })) return false;
  out = std::move(value);
  return true;
}

template <typename T, typename Convert>
bool to_list(PyObject* obj, std::vector<T>& out, Convert convert) {
  if (!check_sequence(obj)) return false;
  PyRef iter(PyObject_GetIter(obj));
  if (!iter) return false;
  out.clear();
  while (PyRef item{PyIter_Next(iter.get())}) {
    T value;
    if (!convert(item.get(), value)) return false;
    out.push_back(std::move(value));
  }
  return !PyErr_Occurred();
}

}  // namespace velk::py
