// velk._h2.Session: one HTTP/2 client connection without I/O (see
// core/src/h2/client_session.h). The engine works with the GIL released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "h2/client_session.h"

namespace velk::h2::py {
namespace {

// A stream's body written into one bytes object as it arrives, for a
// reader that takes it whole: no piece of it is made or joined after. The
// object is ours alone until it is full and handed over, so it is written
// without the GIL.
struct Collecting {
  PyObject* body = nullptr;  // a bytes object of |size| bytes
  char* at = nullptr;        // its bytes
  size_t size = 0;
  size_t filled = 0;
  bool overflowed = false;  // more came than |size|: the stream failed
};
using CollectingMap = std::unordered_map<int32_t, Collecting>;

struct SessionObject {
  PyObject_HEAD ClientSession* engine;
  std::mutex* lock;  // one call at a time: the engine is not shared between threads
  CollectingMap* collecting;
};

SessionObject* as_session(PyObject* self) { return reinterpret_cast<SessionObject*>(self); }

template <typename F>
PyObject* guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* raise(const CoreError& error) {
  PyErr_SetString(error.kind() == ErrorKind::Usage ? PyExc_ValueError : PyExc_RuntimeError, error.detail().c_str());
  return nullptr;
}

// Holds the session's lock, or fails with RuntimeError when another thread
// is in it.
class Busy {
 public:
  explicit Busy(SessionObject* s) : s_(s), held_(s->engine != nullptr && s->lock->try_lock()) {
    if (!held_) PyErr_SetString(PyExc_RuntimeError, "this Session is in use by another thread");
  }
  ~Busy() {
    if (held_) s_->lock->unlock();
  }
  explicit operator bool() const { return held_; }

 private:
  SessionObject* s_;
  bool held_;
};

// Runs |f| with the GIL released; an allocation failure becomes false.
template <typename F>
bool without_gil(F&& f) {
  bool ok = true;
  Py_BEGIN_ALLOW_THREADS try { f(); } catch (const std::bad_alloc&) {
    ok = false;
  }
  Py_END_ALLOW_THREADS return ok;
}

bool read_bytes(PyObject* obj, std::string& out, const char* what) {
  if (!PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes", what);
    return false;
  }
  char* data;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return false;
  out.assign(data, static_cast<size_t>(len));
  return true;
}

// A sequence of (bytes, bytes) pairs.
bool read_fields(PyObject* seq, std::vector<Field>& out) {
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (item == nullptr) return false;
    Field f;
    bool ok = PyTuple_Check(item) && PyTuple_Size(item) == 2;
    if (!ok) PyErr_SetString(PyExc_TypeError, "headers are (name, value) pairs of bytes");
    ok = ok && read_bytes(PyTuple_GetItem(item, 0), f.name, "a header name") &&
         read_bytes(PyTuple_GetItem(item, 1), f.value, "a header value");
    Py_DECREF(item);
    if (!ok) return false;
    out.push_back(std::move(f));
  }
  return true;
}

// (uint16 id, uint32 value) pairs.
bool read_settings(PyObject* seq, std::vector<Setting>& out) {
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (item == nullptr) return false;
    unsigned long long id = 0, value = 0;
    bool ok = PyArg_ParseTuple(item, "KK:setting", &id, &value);
    Py_DECREF(item);
    if (!ok) return false;
    if (id > 0xffff || value > 0xffffffffull) {
      PyErr_SetString(PyExc_ValueError, "a setting is a 16-bit id and a 32-bit value");
      return false;
    }
    out.push_back({static_cast<uint16_t>(id), static_cast<uint32_t>(value)});
  }
  return true;
}

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"settings", "connection_window_update", "first_stream_id", "max_header_list", nullptr};
  PyObject* settings = nullptr;
  unsigned long window = 0;
  int first = 1;
  Py_ssize_t max_header_list = 1 << 20;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|kin:Session", const_cast<char**>(kNames), &settings, &window,
                                   &first, &max_header_list)) {
    return nullptr;
  }
  SessionConfig config;
  if (!read_settings(settings, config.settings)) return nullptr;
  if (window > 0x7fffffffUL || max_header_list < 1) {
    PyErr_SetString(PyExc_ValueError, "the window increment is below 2^31 and max_header_list positive");
    return nullptr;
  }
  config.connection_window_update = static_cast<uint32_t>(window);
  config.first_stream_id = first;
  config.max_header_list = static_cast<size_t>(max_header_list);
  return guarded([&]() -> PyObject* {
    auto made = ClientSession::create(config);
    if (!made) return raise(made.error());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    as_session(self)->lock = new (std::nothrow) std::mutex();
    as_session(self)->collecting = new (std::nothrow) CollectingMap();
    if (as_session(self)->lock == nullptr || as_session(self)->collecting == nullptr) {
      Py_DECREF(self);
      return PyErr_NoMemory();
    }
    as_session(self)->engine = made.value().release();
    return self;
  });
}

void session_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_session(self)->engine;
  delete as_session(self)->lock;
  if (CollectingMap* collecting = as_session(self)->collecting) {
    for (auto& [id, c] : *collecting) Py_DECREF(c.body);
    delete collecting;
  }
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* bytes_of(const std::string& s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* header_list(const std::vector<Field>& fields) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(fields.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < fields.size(); ++i) {
    PyObject* pair = Py_BuildValue("(y#y#)", fields[i].name.data(), static_cast<Py_ssize_t>(fields[i].name.size()),
                                   fields[i].value.data(), static_cast<Py_ssize_t>(fields[i].value.size()));
    if (pair == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

// (kind, stream id, payload, code): see Session.receive's doc. |collected|
// is true for Data written into its stream's collected body.
PyObject* event_tuple(const Event& e, bool collected) {
  PyObject* payload = nullptr;
  long long last = e.code;
  switch (e.kind) {
    case EventKind::Response:
      payload = header_list(e.headers);
      last = e.end_stream ? 1 : 0;
      break;
    case EventKind::Data:
      payload = collected ? PyLong_FromSize_t(e.data.size()) : bytes_of(e.data);
      break;
    case EventKind::Failed:
      payload = PyUnicode_DecodeUTF8(e.data.data(), static_cast<Py_ssize_t>(e.data.size()), "replace");
      break;
    default:
      payload = Py_None;
      Py_INCREF(payload);
  }
  if (payload == nullptr) return nullptr;
  int32_t id = e.kind == EventKind::GoAway ? e.last_stream_id : e.stream_id;
  return Py_BuildValue("(iiNL)", static_cast<int>(e.kind), static_cast<int>(id), payload, last);
}

constexpr uint32_t kProtocolError = 0x1;

// Writes the Data events of collected streams into their bodies; marks them
// in |collected|. More bytes than the body's size fail the stream: the
// server sent more than its content-length.
// |collected| stays empty while no stream is collected (every read but
// those of a body read whole).
void collect_data(SessionObject* s, std::vector<Event>& events, std::vector<bool>& collected) {
  if (s->collecting->empty()) return;
  collected.assign(events.size(), false);
  for (size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    if (e.kind != EventKind::Data) continue;
    auto found = s->collecting->find(e.stream_id);
    if (found == s->collecting->end()) continue;
    Collecting& c = found->second;
    collected[i] = true;  // counted as taken, written or not
    if (c.overflowed) continue;
    if (e.data.size() > c.size - c.filled) {
      c.overflowed = true;  // never complete
      (void)s->engine->reset(e.stream_id, kProtocolError);
      e.kind = EventKind::Failed;
      e.data = "the server sent more body bytes than its content-length";
      collected[i] = false;
      continue;
    }
    std::memcpy(c.at + c.filled, e.data.data(), e.data.size());
    c.filled += e.data.size();
  }
}

PyObject* session_receive(PyObject* self, PyObject* data) {
  if (!PyBytes_Check(data)) {
    PyErr_SetString(PyExc_TypeError, "Session.receive() takes bytes");
    return nullptr;
  }
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  char* bytes;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(data, &bytes, &len) < 0) return nullptr;
  std::vector<Event> events;
  std::vector<bool> collected;
  Status done = Ok{};
  // bytes objects are immutable and |data| is held by the caller: the
  // engine reads it without the GIL.
  if (!without_gil([&] {
        done = s->engine->receive(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(len), events);
        collect_data(s, events, collected);
      })) {
    return PyErr_NoMemory();
  }
  return guarded([&]() -> PyObject* {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(events.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < events.size(); ++i) {
      PyObject* item = event_tuple(events[i], i < collected.size() && collected[i]);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  });
}

PyObject* session_request(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"headers", "weight", "depends_on", "exclusive", "has_body", "stream_window_update",
                                 nullptr};
  PyObject* headers = nullptr;
  int weight = 16, depends_on = 0, exclusive = 0, has_body = 0;
  unsigned long window = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oiipp|k:request", const_cast<char**>(kNames), &headers, &weight,
                                   &depends_on, &exclusive, &has_body, &window)) {
    return nullptr;
  }
  if (window > 0x7fffffffUL) {
    PyErr_SetString(PyExc_ValueError, "a window increment is below 2^31");
    return nullptr;
  }
  SessionObject* s = as_session(self);
  return guarded([&]() -> PyObject* {
    std::vector<Field> fields;
    if (!read_fields(headers, fields)) return nullptr;
    Busy busy(s);
    if (!busy) return nullptr;
    Priority priority{depends_on, weight, exclusive != 0};
    Result<int32_t> id = CoreError::usage("not run");
    if (!without_gil(
            [&] { id = s->engine->request(fields, priority, has_body != 0, static_cast<uint32_t>(window)); })) {
      return PyErr_NoMemory();
    }
    if (!id) return raise(id.error());
    return PyLong_FromLong(id.value());
  });
}

PyObject* status_result(const Status& st) {
  if (!st) return raise(st.error());
  Py_RETURN_NONE;
}

PyObject* session_send_data(PyObject* self, PyObject* args) {
  int id = 0;
  const char* data = nullptr;
  Py_ssize_t len = 0;
  if (!PyArg_ParseTuple(args, "iy#:send_data", &id, &data, &len)) return nullptr;
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  Status st = Ok{};
  if (!without_gil(
          [&] { st = s->engine->send_data(id, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)); })) {
    return PyErr_NoMemory();
  }
  return status_result(st);
}

PyObject* session_end_request(PyObject* self, PyObject* arg) {
  int id = PyLong_AsLong(arg);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  return guarded([&] { return status_result(s->engine->end_request(id)); });
}

PyObject* session_send_window(PyObject* self, PyObject* arg) {
  int id = PyLong_AsLong(arg);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  return PyLong_FromSize_t(s->engine->send_window(id));
}

PyObject* session_window_update(PyObject* self, PyObject* args) {
  int id = 0;
  unsigned long increment = 0;
  if (!PyArg_ParseTuple(args, "ik:window_update", &id, &increment)) return nullptr;
  if (increment > 0x7fffffffUL) {
    PyErr_SetString(PyExc_ValueError, "a window increment is below 2^31");
    return nullptr;
  }
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  return guarded([&] { return status_result(s->engine->window_update(id, static_cast<uint32_t>(increment))); });
}

PyObject* session_reset(PyObject* self, PyObject* args) {
  int id = 0;
  unsigned long code = 0;
  if (!PyArg_ParseTuple(args, "ik:reset", &id, &code)) return nullptr;
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  return guarded([&] { return status_result(s->engine->reset(id, static_cast<uint32_t>(code))); });
}

PyObject* session_terminate(PyObject* self, PyObject* args) {
  unsigned long code = 0;
  if (!PyArg_ParseTuple(args, "|k:terminate", &code)) return nullptr;
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  return guarded([&] { return status_result(s->engine->terminate(static_cast<uint32_t>(code))); });
}

PyObject* session_can_open(PyObject* self, PyObject*) {
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  return PyBool_FromLong(s->engine->can_open());
}

PyObject* session_data_to_send(PyObject* self, PyObject*) {
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  return guarded([&] { return bytes_of(s->engine->take_output()); });
}

// A large body's memory in huge pages where the system gives them on
// request: the bytes are all written soon, and each 4 KiB page touched first
// costs a fault (a 64 MiB body: 16,384 of them, about as long as receiving
// it). Only the 2 MiB-aligned part inside the object is advised.
void advise_huge_pages(char* at, size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(at) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(at) + size) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)at;
  (void)size;
#endif
}

PyObject* session_collect(PyObject* self, PyObject* args) {
  int id = 0;
  Py_ssize_t size = 0;
  const char* head = nullptr;
  Py_ssize_t head_len = 0;
  if (!PyArg_ParseTuple(args, "iny#:collect", &id, &size, &head, &head_len)) return nullptr;
  if (size < head_len) {
    PyErr_SetString(PyExc_ValueError, "the body is shorter than what was received of it");
    return nullptr;
  }
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  if (s->collecting->count(id) != 0) {
    PyErr_SetString(PyExc_ValueError, "the stream's body is already collected");
    return nullptr;
  }
  PyObject* body = PyBytes_FromStringAndSize(nullptr, size);
  char* at = body == nullptr ? nullptr : PyBytes_AsString(body);
  if (at == nullptr) {
    Py_XDECREF(body);
    return nullptr;
  }
  advise_huge_pages(at, static_cast<size_t>(size));
  std::memcpy(at, head, static_cast<size_t>(head_len));
  return guarded([&]() -> PyObject* {
    try {
      s->collecting->emplace(id, Collecting{body, at, static_cast<size_t>(size), static_cast<size_t>(head_len), false});
    } catch (...) {
      Py_DECREF(body);
      throw;
    }
    Py_RETURN_NONE;
  });
}

PyObject* session_collected(PyObject* self, PyObject* arg) {
  int id = PyLong_AsLong(arg);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  auto found = s->collecting->find(id);
  if (found == s->collecting->end()) Py_RETURN_NONE;
  Collecting c = found->second;
  s->collecting->erase(found);
  if (c.filled != c.size || c.overflowed) {
    Py_DECREF(c.body);
    Py_RETURN_NONE;
  }
  return c.body;
}

PyObject* session_open_streams(PyObject* self, void*) {
  SessionObject* s = as_session(self);
  Busy busy(s);
  if (!busy) return nullptr;
  return PyLong_FromSize_t(s->engine->open_streams());
}

PyMethodDef kMethods[] = {
    {"receive", session_receive, METH_O,
     "receive(data: bytes) -> list of (kind, stream_id, payload, code) events, the GIL released while nghttp2 "
     "reads: 0 response (payload [(name, value)], code 1 if it ended the stream), 1 data (payload bytes, one piece "
     "per stream and feed), 2 end, 3 reset by the server (code), 4 failed here (payload the reason; stream 0: the "
     "connection), 5 GOAWAY (stream_id the last one processed, code), 6 window may have grown (0: every stream)."},
    {"request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(session_request)),
     METH_VARARGS | METH_KEYWORDS,
     "request(headers, weight, depends_on, exclusive, has_body, stream_window_update=0) -> stream id: a HEADERS "
     "frame with the fields in order and this priority, then the stream's WINDOW_UPDATE."},
    {"send_data", session_send_data, METH_VARARGS, "send_data(stream_id, data): body bytes (at most send_window)."},
    {"end_request", session_end_request, METH_O, "end_request(stream_id): the body is whole."},
    {"send_window", session_send_window, METH_O, "send_window(stream_id) -> bytes the stream may send now."},
    {"window_update", session_window_update, METH_VARARGS,
     "window_update(stream_id, increment): gives window back (stream 0: the connection's)."},
    {"reset", session_reset, METH_VARARGS, "reset(stream_id, code): RST_STREAM."},
    {"terminate", session_terminate, METH_VARARGS, "terminate(code=0): GOAWAY; the session ends."},
    {"can_open", session_can_open, METH_NOARGS, "can_open() -> bool: whether a new stream may start now."},
    {"data_to_send", session_data_to_send, METH_NOARGS, "data_to_send() -> bytes to write to the server."},
    {"collect", session_collect, METH_VARARGS,
     "collect(stream_id, size, head): from now on the stream's body bytes are written into one bytes object of "
     "size bytes that starts with head (what was received before); receive() reports them as data events whose "
     "payload is their count. More than size bytes fail the stream."},
    {"collected", session_collected, METH_O,
     "collected(stream_id) -> the collected body when all its bytes came, else None; the stream is collected no "
     "more either way."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"open_streams", session_open_streams, nullptr, "Streams opened and not yet closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("Session(settings, connection_window_update=0, first_stream_id=1, "
                                  "max_header_list=1 MiB): an HTTP/2 client connection without I/O; its preface "
                                  "(SETTINGS in the given order, the connection's WINDOW_UPDATE) waits in "
                                  "data_to_send().")},
    {0, nullptr},
};

PyType_Spec kSpec = {"velk._h2.Session", sizeof(SessionObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyObject* make_session_type() { return PyType_FromSpec(&kSpec); }

}  // namespace velk::h2::py
