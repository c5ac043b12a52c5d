// How failures leave the module: built-in exceptions with one message.
//
// Entry points follow the interpreter's convention (null or -1 with the
// exception set). `guarded` keeps C++ exceptions from crossing into the
// interpreter: an internal fault becomes RuntimeError with its message.
#pragma once

#include "dovra-python/py_ref.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "dovra-session/session_error.hpp"
#include "dovra-session/session_handle.hpp"

namespace dovra::python {

// Sets `type` with `message`; returns null so callers can `return raise(...)`.
std::nullptr_t raise(PyObject* type, std::string_view message);

// A caller's text between double quotes with quotes, backslashes and control
// characters escaped.
std::string quote_text(std::string_view text);
// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& names);
// [1, 2, 3]
std::string shape_text(const std::vector<uint64_t>& dims);

// The exception a run's session error becomes.
std::nullptr_t raise_session_error(const session::SessionError& e);
std::nullptr_t raise_run_error(const session::RunError& e);

// Looks an attribute up: 1 found, 0 absent (AttributeError), -1 error set.
int optional_attr(PyObject* obj, const char* name, PyRef& out);

// Sets RuntimeError for whatever C++ exception is in flight.
void set_fault_from_current_exception();

// Runs `body`; a C++ exception becomes the pending Python exception and
// `on_error` is returned.
template <class F, class R>
R guarded(R on_error, F&& body) {
  try {
    return body();
  } catch (...) {
    set_fault_from_current_exception();
    return on_error;
  }
}

// Releases the interpreter lock for a scope; it is taken back on every exit,
// unwinding included.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;
  ~GilReleased() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// False once the interpreter is gone or shutting down.
bool interpreter_usable();

// Runs `release` (which drops Python references) with the interpreter lock
// held, from any thread. After shutdown has begun the lock cannot be taken
// safely (the call could hang or touch a dead interpreter), so `forget` runs
// instead and leaves the object to the process's end.
template <class Release, class Forget>
void release_holding_gil(Release&& release, Forget&& forget) {
  if (!interpreter_usable()) {
    forget();
  } else if (PyGILState_Check()) {
    release();
  } else {
    PyGILState_STATE state = PyGILState_Ensure();
    release();
    PyGILState_Release(state);
  }
}

}  // namespace dovra::python
