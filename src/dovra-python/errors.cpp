#include "dovra-python/errors.hpp"

#include <fmt/format.h>

#include <exception>

#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::python {

std::nullptr_t raise(PyObject* type, std::string_view message) {
  PyErr_SetString(type, std::string(message).c_str());
  return nullptr;
}

bool interpreter_usable() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

std::string quote_text(std::string_view text) { return support::debug_str(text); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(names[i]);
  }
  return out + "]";
}

std::string shape_text(const std::vector<uint64_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

std::nullptr_t raise_session_error(const session::SessionError& e) {
  using E = session::SessionError;
  const std::string text = e.display();
  if (e.get_if<E::InputNotFound>()) return raise(PyExc_KeyError, text);
  if (e.get_if<E::UnsupportedOp>())
    return raise(PyExc_ValueError,
                 text + ". This operator is not implemented by dovra's CPU execution provider yet.");
  if (e.get_if<E::RankMismatch>() || e.get_if<E::DtypeMismatch>() || e.get_if<E::ShapeMismatch>() ||
      e.get_if<E::KernelRefused>())
    return raise(PyExc_ValueError, text);
  return raise(PyExc_RuntimeError, text);
}

std::nullptr_t raise_run_error(const session::RunError& e) {
  if (const session::SessionError* s = e.session()) return raise_session_error(*s);
  const session::RunRequestError& r = *e.request();
  using K = session::RunRequestError::Kind;
  return raise(r.kind == K::MutexPoisoned ? PyExc_RuntimeError : PyExc_ValueError, r.text);
}

int optional_attr(PyObject* obj, const char* name, PyRef& out) {
  out = PyRef::steal(PyObject_GetAttrString(obj, name));
  if (out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

void set_fault_from_current_exception() {
  try {
    throw;
  } catch (const support::InternalFault& f) {
    PyErr_SetString(PyExc_RuntimeError, f.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& f) {
    PyErr_SetString(PyExc_RuntimeError, f.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "uncaught panic at ffi boundary");
  }
}

}  // namespace dovra::python
