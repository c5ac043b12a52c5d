#include "dovra-python/bound_session.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dovra-python/run_paths.hpp"

namespace dovra::python {
namespace {

struct BoundSession {
  std::vector<std::string> names;
  PyRef session;  // keeps the InferenceSession alive
};

BoundSession& bound_of(PyObject* self) { return payload<BoundSession>(self); }

// An explicit selection wins; None means the proxy's own.
Selection effective(PyObject* self, Selection names) { return names ? names : Selection(bound_of(self).names); }

PyObject* bound_run_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  Selection names;
  PyObject* feed = nullptr;
  if (!parse_run_args(args, kwargs, "run", names, feed)) return nullptr;
  return run_to_numpy(bound_of(self).session.get(), effective(self, std::move(names)), feed);
}

PyObject* bound_run_with_values_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  Selection names;
  PyObject* feed = nullptr;
  if (!parse_run_args(args, kwargs, "run_with_values", names, feed)) return nullptr;
  return run_to_values(bound_of(self).session.get(), effective(self, std::move(names)), feed);
}

PyObject* bound_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return run_call(bound_of(self).session.get(), args, kwargs, bound_of(self).names);
}

PyObject* enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* exit_method(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
  PyObject *a = nullptr, *b = nullptr, *c = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char**>(kw), &a, &b, &c)) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* bound_output_names(PyObject* self, void*) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& n : bound_of(self).names) {
    PyRef s = PyRef::steal(PyUnicode_FromString(n.c_str()));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* session(PyObject* self, void*) { return PyRef(bound_of(self).session).release(); }

PyObject* bound_repr(PyObject* self) {
  return PyUnicode_FromString(fmt::format("BoundSession(outputs={})", quoted_list(bound_of(self).names)).c_str());
}

#define KW_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef g_bound_methods[] = {
    {"run", KW_METHOD(bound_run_method), METH_VARARGS | METH_KEYWORDS,
     "run($self, output_names, input_feed)\n--\n\nThe session's run; output_names None means this proxy's outputs."},
    {"run_with_values", KW_METHOD(bound_run_with_values_method), METH_VARARGS | METH_KEYWORDS,
     "run_with_values($self, output_names, input_feed)\n--\n\n"
     "The session's run_with_values; output_names None means this proxy's outputs."},
    {"__enter__", enter, METH_NOARGS, "__enter__($self)\n--\n\nReturns the proxy itself."},
    {"__exit__", KW_METHOD(exit_method), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"
     "Does nothing; exceptions raised in the block propagate."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_bound_getset[] = {
    {"output_names", bound_output_names, nullptr, "The names this proxy selects, in order.", nullptr},
    {"session", session, nullptr, "The underlying session, the way back to all of its members.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_bound_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A lightweight proxy returned by bind_outputs that applies a fixed subset of "
                    "outputs on each call without changing the session. It holds a reference to its "
                    "session and its own immutable list of names, so overlapping calls from several "
                    "threads or tasks never disturb each other's selection. It is callable, has run "
                    "and run_with_values defaulting to its subset, and is a context manager whose "
                    "entry returns the proxy. It filters returned values only: inference still "
                    "computes every graph output.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<BoundSession>)},
    {Py_tp_methods, g_bound_methods},
    {Py_tp_getset, g_bound_getset},
    {Py_tp_call, reinterpret_cast<void*>(bound_call)},
    {Py_tp_repr, reinterpret_cast<void*>(bound_repr)},
    {0, nullptr},
};
PyType_Spec g_bound_spec = {"dovra.BoundSession", instance_size<BoundSession>(), 0, kNoConstructorFlags, g_bound_slots};

}  // namespace

ClassSlot g_bound_session_class{"BoundSession", &g_bound_spec};

PyObject* bind_outputs(PyObject* session, PyObject* args) {
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
    PyObject* item = PyTuple_GET_ITEM(args, i);
    const char* s = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
    if (s == nullptr) return PyErr_Clear(), raise(PyExc_TypeError, "argument 'names': expected str");
    names.emplace_back(s);
  }
  if (names.empty()) return raise(PyExc_ValueError, "bind_outputs: pass at least one output name to select");
  const std::vector<std::string> outputs = io_names(session_of(session).handle->outputs());
  for (const std::string& n : names)
    if (std::find(outputs.begin(), outputs.end(), n) == outputs.end())
      return raise(PyExc_ValueError, fmt::format("bind_outputs: {} is not a model output. Model outputs are: {}",
                                                 quote_text(n), quoted_list(outputs)));
  return new_instance(g_bound_session_class, BoundSession{std::move(names), PyRef::borrow(session)});
}

}  // namespace dovra::python
