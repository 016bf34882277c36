// The server-name callback bridge: the one place where the core calls into
// Python. A handshake thread (which released the GIL in do_handshake) takes
// the GIL back, calls the Python callable with a SniHandshakeView, and turns
// its result into an accept or an alert.
#include <atomic>

#include "types.h"

namespace velk::py {
namespace {

constexpr uint8_t kInternalError = 80;

struct ViewState {
  std::optional<std::string> server_name;
  std::atomic<SSL*> ssl;  // null once the callback has returned
};

PyObject* view_server_name(PyObject* self, void*) { return py_optional_str(state_of<ViewState>(self)->server_name); }

PyObject* view_swap_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!bind_arguments({"SniHandshakeView", "swap_context", {"new_ctx"}, 1}, args, kwargs, a) ||
      !convert_argument("new_ctx", [&] { return check_instance(a[0], get_context_type(), "Context"); })) {
    return nullptr;
  }
  SSL* ssl = state_of<ViewState>(self)->ssl.load();
  if (ssl == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "SniHandshakeView is no longer valid (the callback has returned)");
    return nullptr;
  }
  {
    GilReleasingWaits waits;  // the switch joins the new context's gate
    swap_context(ssl, *state_of<Context>(a[0]));
  }
  keep_switched_context(ssl, a[0]);
  return py_none();
}

PyMethodDef kMethods[] = {
    VELK_KWARGS("swap_context", view_swap_context, "($self, new_ctx)",
                "Swap the in-flight SSL handle to use `new_ctx`. BoringSSL bumps the\n"
                "new `SSL_CTX`'s refcount and drops the previous one. Subsequent\n"
                "certificate selection, ALPN, verify mode, and TLS 1.3 cipher choice\n"
                "come from `new_ctx`."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"server_name", VELK_GUARD(view_server_name), nullptr, "SNI host name the client sent, or `None` if absent.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_wrapper<ViewState>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("Live, scoped view of an in-flight server handshake handed to the\n"
                                  "`set_servername_callback` callable. Holds a raw `SSL*` that is only\n"
                                  "valid for the duration of the callback - the dispatcher invalidates\n"
                                  "the pointer on return so post-callback use raises rather than touching\n"
                                  "a dangling handle.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"_velk.SniHandshakeView", sizeof(Wrapper<ViewState>), 0, Py_TPFLAGS_DEFAULT, kSlots};

// Prints the pending exception through sys.excepthook, as an uncaught one
// is, and clears it. Unlike PyErr_PrintEx, SystemExit is printed as well
// rather than acted on: exiting from inside a handshake ends the process on
// the main thread and hangs a worker thread. Whatever the callback raised
// fails only its handshake.
void print_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  PyObject* hook = PySys_GetObject("excepthook");  // borrowed
  PyRef printed(
      hook ? PyObject_CallFunctionObjArgs(hook, type, value ? value : Py_None, traceback ? traceback : Py_None, nullptr)
           : nullptr);
  if (!printed) {
    PyErr_Clear();
    PyErr_Display(type, value ? value : Py_None, traceback);
  }
}

// Prints a new exception of |type| the way an uncaught callback error is.
void print_error(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  print_exception();
}

// The decision for what the callable returned (a new reference), with the
// GIL held.
SniDecision decide(PyObject* result) {
  if (result == nullptr) {
    print_exception();
    return SniDecision::abort_with(kInternalError);
  }
  if (result == Py_None) return SniDecision::accept();
  uint16_t code;
  if (PyLong_Check(result) && to_u16(result, code)) {
    if (code <= 255) return SniDecision::abort_with(static_cast<uint8_t>(code));
    print_error(PyExc_ValueError, "SNI callback alert code must fit in a byte (0..=255)");
    return SniDecision::abort_with(kInternalError);
  }
  PyErr_Clear();
  print_error(PyExc_TypeError, "SNI callback must return None or an int TLS alert code");
  return SniDecision::abort_with(kInternalError);
}

class PythonSniCallback : public SniCallback {
 public:
  explicit PythonSniCallback(PyObject* callable) : callable_(callable) { Py_INCREF(callable_); }

  ~PythonSniCallback() override {
    // The registry may drop us on a thread without the GIL.
    if (!Py_IsInitialized()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(callable_);
    PyGILState_Release(gil);
  }

  PyObject* callable() const { return callable_; }

  SniDecision call(SSL* ssl, const std::optional<std::string>& server_name) override {
    struct Gil {
      PyGILState_STATE state = PyGILState_Ensure();
      ~Gil() { PyGILState_Release(state); }
    } gil;
    return run(ssl, server_name);
  }

 private:
  SniDecision run(SSL* ssl, const std::optional<std::string>& server_name) {
    auto* state = new ViewState{server_name, {ssl}};
    PyRef view(wrap_state(get_sni_view_type(), state));
    if (!view) {
      print_exception();
      return SniDecision::abort_with(kInternalError);
    }
    PyRef name(py_optional_str(server_name));
    PyRef result(name ? PyObject_CallFunctionObjArgs(callable_, view.get(), name.get(), nullptr) : nullptr);
    state->ssl.store(nullptr);
    return decide(result.get());
  }

  PyObject* callable_;
};

}  // namespace

PyObject* get_sni_view_type() {
  static PyObject* type = nullptr;
  return type_from_spec(type, kSpec);
}

std::shared_ptr<SniCallback> make_sni_callback(PyObject* callable) {
  return std::make_shared<PythonSniCallback>(callable);
}

PyObject* sni_callable(const SniCallback* callback) {
  const auto* python = dynamic_cast<const PythonSniCallback*>(callback);
  return python ? python->callable() : nullptr;
}

}  // namespace velk::py
