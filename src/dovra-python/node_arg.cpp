// NodeArg and ModelMetadata: small read-only records of a session.
#include <fmt/format.h>

#include "dovra-python/element_names.hpp"
#include "dovra-python/session_object.hpp"

namespace dovra::python {
namespace {

struct NodeArg {
  std::string name;
  std::string type;
  std::vector<ir::Dim> shape;
};

PyObject* node_name(PyObject* self, void*) { return PyUnicode_FromString(payload<NodeArg>(self).name.c_str()); }
PyObject* node_type(PyObject* self, void*) { return PyUnicode_FromString(payload<NodeArg>(self).type.c_str()); }

// Static sizes as ints; a symbolic dimension as "sym_<id>", never None,
// whether the model named it or not: dimensions with the same name share a
// symbol and so show the same text.
PyObject* node_shape(PyObject* self, void*) {
  const NodeArg& a = payload<NodeArg>(self);
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (size_t i = 0; i < a.shape.size(); ++i) {
    PyRef item;
    if (auto extent = a.shape[i].static_extent()) {
      item = PyRef::steal(PyLong_FromUnsignedLongLong(*extent));
    } else {
      item = PyRef::steal(PyUnicode_FromString(fmt::format("sym_{}", a.shape[i].symbol()->value).c_str()));
    }
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* node_repr(PyObject* self) {
  const NodeArg& a = payload<NodeArg>(self);
  return PyUnicode_FromString(fmt::format("NodeArg(name={}, type={})", quote_text(a.name), quote_text(a.type)).c_str());
}

PyGetSetDef g_node_getset[] = {
    {"name", node_name, nullptr, "The input or output name.", nullptr},
    {"type", node_type, nullptr, "The type text, such as tensor(float).", nullptr},
    {"shape", node_shape, nullptr,
     "One int per static dimension, sym_<id> per symbolic one.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_node_slots[] = {
    {Py_tp_doc, const_cast<char*>("The name, type and shape of a model input or output, as returned "
                                  "by get_inputs and get_outputs.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<NodeArg>)},
    {Py_tp_getset, g_node_getset},
    {Py_tp_repr, reinterpret_cast<void*>(node_repr)},
    {0, nullptr},
};
PyType_Spec g_node_spec = {"dovra.NodeArg", instance_size<NodeArg>(), 0, kNoConstructorFlags, g_node_slots};

using Meta = session::ModelMetadataRecord;

PyObject* meta_producer(PyObject* self, void*) { return py_text(payload<Meta>(self).producer_name); }
PyObject* meta_graph(PyObject* self, void*) { return py_text(payload<Meta>(self).graph_name); }
PyObject* meta_domain(PyObject* self, void*) { return py_text(payload<Meta>(self).domain); }
PyObject* meta_description(PyObject* self, void*) {
  return py_text(payload<Meta>(self).description.value_or(std::string()));
}
PyObject* meta_version(PyObject* self, void*) { return PyLong_FromLongLong(payload<Meta>(self).model_version); }
// A later duplicate key wins, as inserting in model order gives.
PyObject* meta_custom(PyObject* self, void*) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [k, v] : payload<Meta>(self).metadata_props) {
    PyRef key = PyRef::steal(py_text(k)), value = PyRef::steal(py_text(v));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyGetSetDef g_meta_getset[] = {
    {"producer_name", meta_producer, nullptr, nullptr, nullptr},
    {"graph_name", meta_graph, nullptr, nullptr, nullptr},
    {"domain", meta_domain, nullptr, nullptr, nullptr},
    {"description", meta_description, nullptr, nullptr, nullptr},
    {"custom_metadata_map", meta_custom, nullptr, nullptr, nullptr},
    {"version", meta_version, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_meta_slots[] = {
    {Py_tp_doc, const_cast<char*>("Model-level metadata, as returned by get_modelmeta.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Meta>)},
    {Py_tp_getset, g_meta_getset},
    {0, nullptr},
};
PyType_Spec g_meta_spec = {"dovra.ModelMetadata", instance_size<Meta>(), 0, kNoConstructorFlags, g_meta_slots};

}  // namespace

ClassSlot g_node_arg_class{"NodeArg", &g_node_spec};
ClassSlot g_model_metadata_class{"ModelMetadata", &g_meta_spec};

PyObject* node_args_from_io_meta(const std::vector<session::IoMeta>& metas) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const session::IoMeta& m : metas) {
    NodeArg arg{m.name, fmt::format("tensor({})", onnx_type_name(m.element_type)), m.shape};
    PyRef obj = PyRef::steal(new_instance(g_node_arg_class, std::move(arg)));
    if (!obj || PyList_Append(list.get(), obj.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* new_model_metadata(session::ModelMetadataRecord record) {
  return new_instance(g_model_metadata_class, std::move(record));
}

}  // namespace dovra::python
