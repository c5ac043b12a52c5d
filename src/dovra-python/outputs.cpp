#include "dovra-python/outputs.hpp"

#include <fmt/format.h>

#include "dovra-python/dovra_value.hpp"
#include "dovra-python/element_names.hpp"

namespace dovra::python {
namespace {

struct Outputs {
  std::vector<std::string> names;
  std::vector<PyRef> values;
};

Outputs& outputs_of(PyObject* self) { return payload<Outputs>(self); }
size_t count(const Outputs& o) { return std::min(o.names.size(), o.values.size()); }

// A new list of f(i) for every entry.
template <class F>
PyObject* build_list(const Outputs& o, F&& item) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (size_t i = 0; i < count(o); ++i) {
    PyRef x = PyRef::steal(item(i));
    if (!x || PyList_Append(list.get(), x.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* keys(PyObject* self, PyObject*) {
  const Outputs& o = outputs_of(self);
  return build_list(o, [&](size_t i) { return py_text(o.names[i]); });
}
PyObject* values(PyObject* self, PyObject*) {
  const Outputs& o = outputs_of(self);
  return build_list(o, [&](size_t i) { return PyRef(o.values[i]).release(); });
}
PyObject* items(PyObject* self, PyObject*) {
  const Outputs& o = outputs_of(self);
  return build_list(o, [&](size_t i) {
    PyRef name = PyRef::steal(py_text(o.names[i]));
    return name ? PyTuple_Pack(2, name.get(), o.values[i].get()) : nullptr;
  });
}

Py_ssize_t outputs_length(PyObject* self) { return static_cast<Py_ssize_t>(count(outputs_of(self))); }

PyObject* iter(PyObject* self) {
  PyRef list = PyRef::steal(values(self, nullptr));
  return list ? PyObject_GetIter(list.get()) : nullptr;
}

// Position of the first entry named `name`, or -1.
Py_ssize_t find(const Outputs& o, const std::string& name) {
  for (size_t i = 0; i < count(o); ++i)
    if (o.names[i] == name) return static_cast<Py_ssize_t>(i);
  return -1;
}

int contains(PyObject* self, PyObject* key) {
  if (!PyUnicode_Check(key)) return raise(PyExc_TypeError, "argument 'name': expected str"), -1;
  const char* k = PyUnicode_AsUTF8(key);
  if (k == nullptr) return -1;
  return find(outputs_of(self), k) >= 0 ? 1 : 0;
}

PyObject* subscript(PyObject* self, PyObject* key) {
  const Outputs& o = outputs_of(self);
  const auto n = static_cast<long long>(count(o));
  if (PyIndex_Check(key)) {
    PyRef index = PyRef::steal(PyNumber_Index(key));
    int overflow = 0;
    const long long pos = index ? PyLong_AsLongLongAndOverflow(index.get(), &overflow) : -1;
    if (!index || (pos == -1 && PyErr_Occurred())) return nullptr;
    if (overflow == 0) {
      const long long at = pos < 0 ? pos + n : pos;
      if (at < 0 || at >= n)
        return raise(PyExc_IndexError, fmt::format("output index {} out of range for {} output(s)", pos, n));
      return PyRef(o.values[static_cast<size_t>(at)]).release();
    }
  } else if (PyUnicode_Check(key)) {
    const char* k = PyUnicode_AsUTF8(key);
    if (k == nullptr) return nullptr;
    const Py_ssize_t at = find(o, k);
    if (at < 0)
      return raise(PyExc_KeyError, fmt::format("no output named {}; outputs are: {}", quote_text(k), quoted_list(o.names)));
    return PyRef(o.values[static_cast<size_t>(at)]).release();
  }
  return raise(PyExc_TypeError, "Outputs indices must be an int (position) or str (output name)");
}

// Members first (keys, values, items win over outputs of the same name).
PyObject* getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  const char* n = PyUnicode_AsUTF8(name);
  if (n == nullptr) return nullptr;
  const Outputs& o = outputs_of(self);
  const Py_ssize_t at = find(o, n);
  if (at >= 0) return PyRef(o.values[static_cast<size_t>(at)]).release();
  return raise(PyExc_AttributeError, fmt::format("'Outputs' object has no output named {}; outputs are: {}",
                                                 quote_text(n), quoted_list(o.names)));
}

PyObject* outputs_repr(PyObject* self) {
  const Outputs& o = outputs_of(self);
  std::string body;
  for (size_t i = 0; i < count(o); ++i) {
    const DovraValue* v = as_dovra_value(o.values[i].get());
    if (i) body += ", ";
    body += o.names[i];
    if (v != nullptr)
      body += fmt::format(": {} {}", dtype_display_name(v->tensor->dtype()), shape_text(v->tensor->shape()));
  }
  return PyUnicode_FromString(fmt::format("Outputs({})", body).c_str());
}

PyMethodDef g_outputs_methods[] = {
    {"keys", keys, METH_NOARGS, "keys($self)\n--\n\nThe output names, in order."},
    {"values", values, METH_NOARGS, "values($self)\n--\n\nThe output values, in order."},
    {"items", items, METH_NOARGS, "items($self)\n--\n\n(name, value) pairs, in order."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_outputs_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The multi-output result of calling an InferenceSession: the selected outputs in "
                    "graph or selected order, reachable by position, by output name as a key or as an "
                    "attribute, with len, unpacking, keys, values and items.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Outputs>)},
    {Py_tp_methods, g_outputs_methods},
    {Py_tp_repr, reinterpret_cast<void*>(outputs_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_getattro, reinterpret_cast<void*>(getattro)},
    {Py_mp_length, reinterpret_cast<void*>(outputs_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
    {0, nullptr},
};
PyType_Spec g_outputs_spec = {"dovra.Outputs", instance_size<Outputs>(), 0, kNoConstructorFlags, g_outputs_slots};

}  // namespace

ClassSlot g_outputs_class{"Outputs", &g_outputs_spec};

PyObject* new_outputs(std::vector<std::string> names, PyObject* values) {
  Outputs o{std::move(names), {}};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) o.values.push_back(PyRef::borrow(PyList_GET_ITEM(values, i)));
  return new_instance(g_outputs_class, std::move(o));
}

}  // namespace dovra::python
