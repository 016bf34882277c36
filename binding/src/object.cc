#include "object.h"

#include <cstdio>
#include <cstring>

#include "args.h"
#include "types.h"

namespace velk::py {

PyObject* raise_cpp_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception in _velk");
  }
  return nullptr;
}

bool ObjectLock::usable_by_this_thread() const {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return true;
  raise_error(
      CoreError::usage("this object is busy in a call on the same thread (a callback cannot call back into "
                       "the connection whose handshake called it)"));
  return false;
}

namespace {

// Before 3.9 instances of heap types did not report their type to the
// collector; visiting it there miscounts the type's references.
bool runtime_visits_heap_types() {
  static const bool visits = [] {
    int major = 0, minor = 0;
    return std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) == 2 && (major > 3 || (major == 3 && minor >= 9));
  }();
  return visits;
}

}  // namespace

int visit_heap_type(PyObject* self, visitproc visit, void* arg) {
  if (!runtime_visits_heap_types()) return 0;
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

Buffer& scratch_buffer() {
  thread_local Buffer buffer;
  return buffer;
}

void trim_scratch_buffer() {
  Buffer& buffer = scratch_buffer();
  if (buffer.capacity() > (4 << 20)) Buffer().swap(buffer);
}

PyObject* concat_bytes(PyObject* head, std::span<const uint8_t> tail) {
  const Py_ssize_t head_size = PyBytes_Size(head);
  PyObject* joined = PyBytes_FromStringAndSize(nullptr, head_size + static_cast<Py_ssize_t>(tail.size()));
  if (joined == nullptr) return nullptr;
  char* out = PyBytes_AsString(joined);
  std::memcpy(out, PyBytes_AsString(head), static_cast<size_t>(head_size));
  if (!tail.empty()) std::memcpy(out + head_size, tail.data(), tail.size());
  return joined;
}

PyObject* type_from_spec(PyObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) slot = PyType_FromSpec(&spec);
  return slot;
}

PyObject* py_bytes_list(const std::vector<std::vector<uint8_t>>& items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); i++) {
    PyObject* item = py_bytes(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* t = reinterpret_cast<PyObject*>(type);
  PyRef module(PyObject_GetAttrString(t, "__module__"));
  PyRef name(PyObject_GetAttrString(t, "__name__"));
  if (!module || !name) return nullptr;
  PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(), name.get());
  return nullptr;
}

PyObject* py_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* py_optional_str(const std::optional<std::string>& s) { return s ? py_str(*s) : py_none(); }

PyObject* py_optional_bytes(const std::optional<std::vector<uint8_t>>& v) { return v ? py_bytes(*v) : py_none(); }

PyObject* py_bool(bool v) { return PyBool_FromLong(v); }

PyObject* py_none() {
  Py_INCREF(Py_None);
  return Py_None;
}

bool check_instance(PyObject* obj, PyObject* type, const char* class_name) {
  if (type == nullptr) return false;
  const int is = PyObject_IsInstance(obj, type);
  if (is < 0) return false;
  if (is == 0) raise_not_instance(obj, class_name);
  return is == 1;
}

}  // namespace velk::py
