// Python attribute values to eager attribute values. The first kind that a
// value converts to wins, so True is an Int, 1 is an Int and 1.5 a Float; a
// list takes the first list kind that fits every item.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "dovra-python/eager.hpp"
#include "dovra-python/errors.hpp"

namespace dovra::python {
namespace {

// The integer protocol: an int, a numpy integer, anything with __index__;
// a value beyond 64 bits is left to the float rule.
std::optional<int64_t> as_int(PyObject* value) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// The float protocol, rounded to 32 bits.
std::optional<float> as_float(PyObject* value) {
  if (PyUnicode_Check(value) || PyBytes_Check(value)) return std::nullopt;
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<float>(v);
}

std::optional<std::string> as_str(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &len);
  if (text == nullptr) {
    PyErr_Clear();  // lone surrogates: not text this module can pass on
    return std::nullopt;
  }
  return std::string(text, static_cast<size_t>(len));
}

std::optional<std::string> as_bytes(PyObject* value) {
  if (!PyBytes_Check(value)) return std::nullopt;
  return std::string(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
}

// Every item converted by `convert`, or nothing when one does not convert.
template <class T, class F>
std::optional<std::vector<T>> all_of(const std::vector<PyRef>& items, F convert) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const PyRef& item : items) {
    auto v = convert(item.get());
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

bool attribute_convert_sequence(PyObject* value, const std::string& name, ir::AttributeValue& out) {
  if (PyObject_Length(value) < 0) return false;
  PyRef iter = PyRef::steal(PyObject_GetIter(value));
  if (!iter) return false;
  std::vector<PyRef> items;
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) items.push_back(std::move(item));
  if (PyErr_Occurred()) return false;
  if (items.empty()) {
    raise(PyExc_ValueError, fmt::format("eager attribute {} is an empty sequence, whose ONNX element type is "
                                        "ambiguous. Pass a non-empty homogeneous sequence.",
                                        quote_text(name)));
    return false;
  }
  if (auto ints = all_of<int64_t>(items, as_int)) {
    out.v = std::move(*ints);
  } else if (auto floats = all_of<float>(items, as_float)) {
    out.v = std::move(*floats);
  } else if (auto strs = all_of<std::string>(items, as_str)) {
    out.v = std::move(*strs);
  } else if (auto bytes = all_of<std::string>(items, as_bytes)) {
    out.v = std::move(*bytes);
  } else {
    raise(PyExc_TypeError, fmt::format("eager attribute {} has a mixed or unsupported sequence type. Pass only "
                                       "homogeneous int, float, str, or bytes values.",
                                       quote_text(name)));
    return false;
  }
  return true;
}

bool convert_value(PyObject* value, const std::string& name, ir::AttributeValue& out) {
  if (Py_IS_TYPE(value, &PyBool_Type)) {
    out.v = int64_t{value == Py_True ? 1 : 0};
  } else if (auto i = as_int(value)) {
    out.v = *i;
  } else if (auto f = as_float(value)) {
    out.v = *f;
  } else if (auto s = as_str(value)) {
    out.v = std::move(*s);
  } else if (auto b = as_bytes(value)) {
    out.v = std::move(*b);
  } else if (is_sequence(value)) {
    return attribute_convert_sequence(value, name, out);
  } else {
    raise(PyExc_TypeError, fmt::format("eager attribute {} must be bool, int, float, str, bytes, or a homogeneous "
                                       "non-empty sequence of int, float, str, or bytes",
                                       quote_text(name)));
    return false;
  }
  return true;
}

}  // namespace

bool is_sequence(PyObject* value) {
  if (PyList_Check(value) || PyTuple_Check(value)) return true;
  static PyObject* sequence_abc = [] {
    PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
    PyObject* cls = abc ? PyObject_GetAttrString(abc.get(), "Sequence") : nullptr;
    if (cls == nullptr) PyErr_Clear();
    return cls;  // kept for the life of the process
  }();
  if (sequence_abc == nullptr) return false;
  const int is = PyObject_IsInstance(value, sequence_abc);
  if (is < 0) {
    PyErr_WriteUnraisable(value);
    return false;
  }
  return is == 1;
}

bool convert_eager_attributes(PyObject* dict, eager::AttributeMap& out) {
  // A snapshot of the items keeps every key and value alive while values
  // run Python code (__index__, __float__, iteration) during conversion.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return false;
  const Py_ssize_t size = PyDict_Size(dict);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(key)) {
      raise(PyExc_TypeError, "eager attribute names must be strings, for example {'axis': 0}");
      return false;
    }
    const char* name = PyUnicode_AsUTF8(key);
    if (name == nullptr) return false;
    ir::AttributeValue converted;
    if (!convert_value(value, name, converted)) return false;
    if (PyDict_Size(dict) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    out.insert_or_assign(name, std::move(converted));
  }
  return true;
}

}  // namespace dovra::python
