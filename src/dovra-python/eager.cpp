// dovra.eager: dispatch, opset, cache_stats and LATEST_ONNX_OPSET.
//
// Calls run on the caller's thread and keep the interpreter lock: eager
// operators are small, and releasing and retaking the lock would cost more
// than most of them take.
#include "dovra-python/eager.hpp"

#include <fmt/format.h>

#include "dovra-eager/context.hpp"
#include "dovra-python/classes.hpp"
#include "dovra-python/errors.hpp"
#include "dovra-python/numpy_convert.hpp"

namespace dovra::python {
namespace {

PyObject* raise_eager_error(std::string_view op_type, std::string_view domain, const eager::EagerError& e) {
  return raise(e.is_kernel() ? PyExc_RuntimeError : PyExc_ValueError,
               fmt::format("eager dispatch failed for operator {} in domain {}: {}. Verify the "
                           "operator/domain/opset is supported by dovra's CPU execution provider, and that "
                           "input dtypes and shapes satisfy the ONNX schema.",
                           quote_text(op_type), quote_text(domain), e.display()));
}

// None, or a non-negative int that fits 64 bits.
bool read_count(PyObject* value, const char* name, std::optional<uint64_t>& out) {
  if (value == Py_None) return true;
  if (!PyLong_Check(value)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': expected a non-negative int", name));
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(value);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool read_inputs(PyObject* numpy, PyObject* inputs, std::vector<eager::Tensor>& out) {
  PyRef items = PyRef::steal(PySequence_List(inputs));
  if (!items) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::string name = fmt::format("input[{}]", i);
    HostArray array;
    if (!numpy_to_host_array(numpy, name, PyList_GET_ITEM(items.get(), i), array)) return false;
    auto tensor = eager::Tensor::from_raw(array.element_type, array.shape, array.bytes);
    if (!tensor) {
      raise(PyExc_ValueError,
            fmt::format("{}: failed to build eager tensor with dtype {} and shape {}: {}. Ensure the array is "
                        "C-contiguous or convertible with numpy.asarray().",
                        name, ir::data_type_name(array.element_type), shape_text(array.shape),
                        tensor.error().display()));
      return false;
    }
    out.push_back(std::move(tensor).value());
  }
  return true;
}

// The output's allocation moves into a session tensor, which the numpy
// writer shared with sessions hands to the new array without a copy.
PyObject* output_to_numpy(PyObject* numpy, const std::string& name, eager::Tensor&& tensor) {
  eager::Tensor::Parts parts = std::move(tensor).into_parts();
  session::Tensor host = session::Tensor::adopt(std::move(parts.provider), std::move(parts.buffer), parts.dtype,
                                                std::move(parts.shape));
  return tensor_into_numpy(numpy, name, std::move(host));
}

PyObject* dispatch(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"op_type", "inputs", "attributes", "outputs", "domain", "opset", nullptr};
  PyObject *op_obj = nullptr, *inputs = nullptr, *attrs = Py_None, *outputs_obj = nullptr;
  PyObject *domain_obj = nullptr, *opset_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UO|O$OUO:dispatch", const_cast<char**>(kw), &op_obj, &inputs,
                                   &attrs, &outputs_obj, &domain_obj, &opset_obj))
    return nullptr;
  if (attrs != Py_None && !PyDict_Check(attrs))
    return raise(PyExc_TypeError, "argument 'attributes': expected None or dict");
  std::optional<uint64_t> outputs = 1, opset;
  if (outputs_obj != nullptr) {
    if (outputs_obj == Py_None) return raise(PyExc_TypeError, "argument 'outputs': expected a non-negative int");
    outputs.reset();
    if (!read_count(outputs_obj, "outputs", outputs)) return nullptr;
  }
  if (!read_count(opset_obj, "opset", opset)) return nullptr;
  Py_ssize_t op_len = 0, domain_len = 0;
  const char* op = PyUnicode_AsUTF8AndSize(op_obj, &op_len);
  const char* domain = domain_obj == nullptr ? "" : PyUnicode_AsUTF8AndSize(domain_obj, &domain_len);
  if (op == nullptr || domain == nullptr) return nullptr;
  const std::string op_type(op, static_cast<size_t>(op_len));
  const std::string domain_text(domain, static_cast<size_t>(domain_len));

  if (op_type.empty()) return raise(PyExc_ValueError, "op_type must not be empty; pass an ONNX operator name such as 'Add'");
  if (!is_sequence(inputs))
    return raise(PyExc_TypeError, "eager.dispatch inputs must be a list or tuple of numpy-compatible arrays");
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;

  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    std::vector<eager::Tensor> tensors;
    if (!read_inputs(numpy.get(), inputs, tensors)) return nullptr;
    eager::AttributeMap attributes;
    if (attrs != Py_None && !convert_eager_attributes(attrs, attributes)) return nullptr;
    std::vector<const eager::Tensor*> refs;
    refs.reserve(tensors.size());
    for (const eager::Tensor& t : tensors) refs.push_back(&t);
    auto results =
        eager::eager_context().dispatch(op_type, domain_text, refs, attributes, *outputs, opset);
    if (!results) return raise_eager_error(op_type, domain_text, results.error());
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (size_t i = 0; i < results.value().size(); ++i) {
      PyRef array = PyRef::steal(
          output_to_numpy(numpy.get(), fmt::format("{} output[{}]", op_type, i), std::move(results.value()[i])));
      if (!array || PyList_Append(list.get(), array.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* opset(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(eager::kLatestOnnxOpset); }

PyObject* cache_stats(PyObject*, PyObject*) {
  return guarded<>(static_cast<PyObject*>(nullptr), []() -> PyObject* {
    const eager::EagerCacheStats stats = eager::eager_context().cache_stats();
    return Py_BuildValue("{s:K,s:K,s:K}", "entries", static_cast<unsigned long long>(stats.entries), "hits",
                         static_cast<unsigned long long>(stats.hits), "misses",
                         static_cast<unsigned long long>(stats.misses));
  });
}

#define KW_FUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef g_eager_functions[] = {
    {"dispatch", KW_FUNCTION(dispatch), METH_VARARGS | METH_KEYWORDS,
     "dispatch(op_type, inputs, attributes=None, *, outputs=1, domain=\"\", opset=None)\n--\n\n"},
    {"opset", opset, METH_NOARGS, "opset()\n--\n\n"},
    {"cache_stats", cache_stats, METH_NOARGS, "cache_stats()\n--\n\n"},
};

}  // namespace

int register_eager_submodule(PyObject* parent) {
  PyRef module = PyRef::steal(PyModule_New("eager"));
  if (!module) return -1;
  PyRef doc = PyRef::steal(PyUnicode_FromString("Single-op eager execution over numpy-compatible arrays."));
  PyRef latest = PyRef::steal(PyLong_FromUnsignedLongLong(eager::kLatestOnnxOpset));
  if (!doc || add_attribute(module.get(), "__doc__", doc.get()) < 0) return -1;
  if (!latest || add_attribute(module.get(), "LATEST_ONNX_OPSET", latest.get()) < 0) return -1;
  PyRef module_name = PyRef::steal(PyUnicode_FromString("dovra.eager"));
  if (!module_name) return -1;
  for (PyMethodDef& def : g_eager_functions) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
    if (!fn || add_attribute(module.get(), def.ml_name, fn.get()) < 0) return -1;
  }
  if (add_attribute(parent, "eager", module.get()) < 0) return -1;
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  PyRef modules = PyRef::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return -1;
  if (!PyDict_Check(modules.get())) {
    raise(PyExc_TypeError, "sys.modules is not a dict");
    return -1;
  }
  return PyDict_SetItemString(modules.get(), "dovra.eager", module.get());
}

}  // namespace dovra::python
