// _velk.Session: a resumable TLS session, picklable through its DER form.
#include "types.h"

namespace velk::py {
namespace {

using State = Locked<Session>;

// Encodes while holding the session's object lock; result_or_raise turns the DER bytes into a
// bytes object or raises the error.
PyObject* session_to_der(PyObject* self, PyObject*) {
  State* s = state_of<State>(self);
  LockedWithGil guard(s->lock);
  auto der = s->core->to_der();
  return result_or_raise(der, py_bytes<std::vector<uint8_t>>);
}

// Static constructor: |data| must convert to a bytes view, and a parse failure is raised through
// raise_error instead of returning a null session.
PyObject* session_from_der(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  std::string_view data;
  if (!bind_arguments({"Session", "from_der", {"data"}, 1}, args, kwargs, a) ||
      !argument("data", a[0], data, to_bytes_view)) {
    return nullptr;
  }
  auto session = Session::from_der(data);
  if (!session) {
    raise_error(session.error());
    return nullptr;
  }
  return wrap_session(std::move(session).value());
}

// (_velk.Session.from_der, (der,)), looked up at call time.
PyObject* session_reduce(PyObject* self, PyObject*) {
  // Goes through the same to_der path, so an encoding failure leaves its exception set and
  // propagates.
  PyRef der(session_to_der(self, nullptr));
  if (!der) return nullptr;
  PyRef module(PyImport_ImportModule("_velk"));
  // Each lookup runs only if the previous one succeeded; the first failure keeps its exception and
  // every later PyRef stays null.
  PyRef cls(module ? PyObject_GetAttrString(module.get(), "Session") : nullptr);
  PyRef from_der(cls ? PyObject_GetAttrString(cls.get(), "from_der") : nullptr);
  if (!from_der) return nullptr;
  // Unpickling calls from_der(der), which parses the bytes back into a new Session.
  return Py_BuildValue("(O(O))", from_der.get(), der.get());
}

// from_der is a static method that takes keywords, so its three-argument function is cast through
// a generic function pointer to fit PyCFunction.
PyMethodDef kMethods[] = {
    {"to_der", VELK_GUARD(session_to_der), METH_NOARGS, "to_der($self)\n--\n\n"},
    {"from_der", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELK_GUARD(session_from_der))),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "from_der(data)\n--\n\n"},
    {"__reduce__", VELK_GUARD(session_reduce), METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Direct construction is refused; instances are made by wrap_session.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<State>)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec kSpec = {"_velk.Session", sizeof(SessionObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// |type| keeps the class between calls, so later calls return the same object.
PyObject* get_session_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, kSpec);
}

PyObject* wrap_session(std::unique_ptr<Session> session) {
  return wrap_state(get_session_type(), new State(std::move(session)));
}

}  // namespace velk::py
