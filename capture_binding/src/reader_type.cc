// velk._capture.Reader: one capture read chunk by chunk.
#include <mutex>
#include <new>

#include "capture/engine.h"
#include "capture/row_json.h"
#include "rows.h"

namespace velk::capture::py {
namespace {

struct ReaderObject {
  PyObject_HEAD CaptureEngine* engine;
  // Taken by Busy with try_lock, so a second thread gets RuntimeError instead of waiting.
  std::mutex* lock;
  bool json;  // rows as (ja4, JSON members) instead of tuples of fields  // one feed at a time: the engine is not
              // shared between threads
};

ReaderObject* as_reader(PyObject* self) { return reinterpret_cast<ReaderObject*>(self); }

// Starts from the FlowLimits defaults. The n format reads a signed Py_ssize_t, so negative values
// reach the range check, and p reads json as a truth value.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"max_flows", "max_buffered_bytes", "json", nullptr};
  FlowLimits limits;
  Py_ssize_t max_flows = static_cast<Py_ssize_t>(limits.max_flows);
  Py_ssize_t max_bytes = static_cast<Py_ssize_t>(limits.max_buffered_bytes);
  int json = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|nnp:Reader", const_cast<char**>(kNames), &max_flows, &max_bytes,
                                   &json)) {
    return nullptr;
  }
  // Checked before anything is allocated; for example, max_flows=1 or max_buffered_bytes=0 raises
  // ValueError.
  if (max_flows < 2 || max_bytes < 1) {
    PyErr_SetString(PyExc_ValueError, "max_flows is at least 2 and max_buffered_bytes at least 1");
    return nullptr;
  }
  limits.max_flows = static_cast<size_t>(max_flows);
  limits.max_buffered_bytes = static_cast<size_t>(max_bytes);
  // Allocates through the type's own tp_alloc slot, which is how a heap type from PyType_FromSpec
  // is reached.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  try {
    as_reader(self)->engine = new CaptureEngine(limits);
    as_reader(self)->lock = new std::mutex();
    as_reader(self)->json = json != 0;
  } catch (const std::bad_alloc&) {
    // tp_alloc returns zeroed fields, so reader_dealloc deletes only what was made before the
    // failure.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// Heap-type instances hold a reference to their type, so it is dropped last, after the memory is
// freed through tp_free.
void reader_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_reader(self)->engine;
  delete as_reader(self)->lock;
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// Holds the reader's lock, or fails with RuntimeError when another thread
// is feeding it.
class Busy {
 public:
  // A blocking lock taken with the GIL held could wait forever on a feed that holds this lock and
  // needs the GIL back before it unlocks. A null lock counts as not held.
  explicit Busy(ReaderObject* r) : r_(r), held_(r->lock != nullptr && r->lock->try_lock()) {
    if (!held_) PyErr_SetString(PyExc_RuntimeError, "this Reader is in use by another thread");
  }
  ~Busy() {
    if (held_) r_->lock->unlock();
  }
  explicit operator bool() const { return held_; }

 private:
  ReaderObject* r_;
  bool held_;
};

// Holds the reader's lock for the whole call. The engine and the JSON members run without the GIL
// into C++ vectors, and Python objects are built only after the GIL is back.
PyObject* reader_feed(PyObject* self, PyObject* data) {
  if (!PyBytes_Check(data)) {
    PyErr_SetString(PyExc_TypeError, "Reader.feed() takes bytes");
    return nullptr;
  }
  ReaderObject* r = as_reader(self);
  Busy busy(r);
  if (!busy) return nullptr;
  char* bytes;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(data, &bytes, &len) < 0) return nullptr;
  std::vector<HelloRow> rows;
  std::vector<std::string> members;
  const bool json = r->json;
  // A bad_alloc cannot become MemoryError without the GIL, so it is recorded and raised after
  // Py_END_ALLOW_THREADS.
  bool out_of_memory = false;
  // bytes objects are immutable and |data| is held by the caller's frame:
  // the engine may read it without the GIL.
  Py_BEGIN_ALLOW_THREADS try {
    // Fills |rows| with the rows of the ClientHellos that this chunk completes.
    r->engine->feed(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(len), rows);
    if (json) {
      members.reserve(rows.size());
      for (const HelloRow& row : rows) members.push_back(row_json_members(row));
    }
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS if (out_of_memory) return PyErr_NoMemory();
  // members[i] belongs to rows[i]; the lists are built with the GIL held and |busy| still holding
  // the lock.
  return guarded([&] { return json ? json_list(rows, members) : row_list(rows); });
}

// Takes the same lock as feed, so finish cannot overlap a feed running on another thread.
PyObject* reader_finish(PyObject* self, PyObject*) {
  ReaderObject* r = as_reader(self);
  Busy busy(r);
  if (!busy) return nullptr;
  return guarded([&] { return PyBool_FromLong(r->engine->finish()); });
}

PyObject* reader_error(PyObject* self, void*) {
  const std::string& error = as_reader(self)->engine->error();
  // An empty message means no error and is returned as None.
  if (error.empty()) Py_RETURN_NONE;
  return text(error);
}

PyObject* reader_header_read(PyObject* self, void*) { return PyBool_FromLong(as_reader(self)->engine->header_read()); }

PyObject* reader_counts(PyObject* self, void*) {
  CaptureEngine* e = as_reader(self)->engine;
  // K passes the 64-bit counters as unsigned long long and n the two sizes as Py_ssize_t; keys and
  // values alternate in format order.
  return Py_BuildValue("{sKsKsKsKsnsnsK}", "bytes", static_cast<unsigned long long>(e->bytes_read()), "frames",
                       static_cast<unsigned long long>(e->frames()), "hellos",
                       static_cast<unsigned long long>(e->hellos()), "malformed_hellos",
                       static_cast<unsigned long long>(e->malformed_hellos()), "flows",
                       static_cast<Py_ssize_t>(e->flows().flow_count()), "buffered_bytes",
                       static_cast<Py_ssize_t>(e->flows().buffered_bytes()), "evicted_flows",
                       static_cast<unsigned long long>(e->flows().evicted()));
}

PyMethodDef kMethods[] = {
    {"feed", reader_feed, METH_O,
     "feed(data: bytes) -> list of rows: reads the next bytes of the capture (the GIL released) and returns the "
     "rows of the ClientHellos they complete. Stops at the first damage: see error."},
    {"finish", reader_finish, METH_NOARGS, "finish() -> bool: the input ended; False if it ended inside a record."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"error", reader_error, nullptr, "Why the input is no capture or is damaged, or None.", nullptr},
    {"header_read", reader_header_read, nullptr, "Whether a capture's file header was read.", nullptr},
    {"counts", reader_counts, nullptr, "Bytes, frames, hellos, flows held and evicted so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("Reader(max_flows=200000, max_buffered_bytes=64 MiB, json=False): a pcap or pcapng "
                                  "capture read chunk by chunk, one row per ClientHello (with json, each row is "
                                  "(ja4, the JSON members from time to ja4_record)).")},
    {0, nullptr},
};

PyType_Spec kSpec = {"velk._capture.Reader", sizeof(ReaderObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// Builds a new type object on each call; exec_module adds the result to the module as Reader.
PyObject* make_reader_type() { return PyType_FromSpec(&kSpec); }

}  // namespace velk::capture::py
