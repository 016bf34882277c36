// _velk.MemoryBio: an in-memory byte pipe.
#include "types.h"

namespace velk::py {
namespace {

using State = Locked<MemoryBio>;

PyObject* memory_bio_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* unused;
  if (!bind_arguments({"MemoryBio", "__new__", {}, 0}, args, kwargs, &unused)) return nullptr;
  auto bio = MemoryBio::create();
  if (!bio) {
    raise_error(bio.error());
    return nullptr;
  }
  return wrap_state(reinterpret_cast<PyObject*>(type), new State(std::move(bio).value()));
}

PyObject* memory_bio_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  int64_t n = -1;
  if (!bind_arguments({"MemoryBio", "read", {"n"}, 0}, args, kwargs, a) || !argument("n", a[0], n, to_i64)) {
    return nullptr;
  }
  State* s = state_of<State>(self);
  size_t size;
  {
    LockedWithGil guard(s->lock);
    size = s->core->pending();
  }
  if (n >= 0) size = std::min<size_t>(size, static_cast<uint64_t>(n));
  return bytes_filled_without_gil(s->lock, size, [&](std::span<uint8_t> out) { return s->core->read_to(out); });
}

PyObject* memory_bio_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string_view data;
  if (!bind_arguments({"MemoryBio", "write", {"data"}, 1}, args, kwargs, a) ||
      !argument("data", a[0], data, to_bytes_view)) {
    return nullptr;
  }
  State* s = state_of<State>(self);
  auto written = without_gil(&s->lock, [&] { return s->core->write(data); });
  return result_or_raise(written, [](size_t n) { return PyLong_FromSize_t(n); });
}

PyObject* memory_bio_write_eof(PyObject* self, PyObject*) {
  State* s = state_of<State>(self);
  LockedWithGil guard(s->lock);
  s->core->write_eof();
  return py_none();
}

PyObject* memory_bio_pending(PyObject* self, void*) {
  State* s = state_of<State>(self);
  LockedWithGil guard(s->lock);
  return PyLong_FromSize_t(s->core->pending());
}

PyObject* memory_bio_eof(PyObject* self, void*) {
  State* s = state_of<State>(self);
  LockedWithGil guard(s->lock);
  return py_bool(s->core->eof());
}

PyMethodDef kMethods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELK_GUARD(memory_bio_read))),
     METH_VARARGS | METH_KEYWORDS,
     "read($self, n=...)\n--\n\nRead up to ``n`` bytes (``n=-1``: all currently pending). The GIL is released\n"
     "while the buffer is drained and re-acquired before the result ``bytes`` is built."},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELK_GUARD(memory_bio_write))),
     METH_VARARGS | METH_KEYWORDS,
     "write($self, data)\n--\n\nPush wire bytes into the BIO. The GIL is released for the copy into the\n"
     "buffer; this is safe because ``data`` is an immutable ``bytes`` kept alive by the caller."},
    {"write_eof", VELK_GUARD(memory_bio_write_eof), METH_NOARGS, "write_eof($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"pending", VELK_GUARD(memory_bio_pending), nullptr, nullptr, nullptr},
    {"eof", VELK_GUARD(memory_bio_eof), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(VELK_GUARD(memory_bio_new))},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<State>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("MemoryBio()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec = {"_velk.MemoryBio", sizeof(MemoryBioObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyObject* get_memory_bio_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, kSpec);
}

}  // namespace velk::py
