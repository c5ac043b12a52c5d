// The `dovra` extension module: definition with multi-phase init; the one
// execution step adds every attribute in a fixed order.
#include "dovra-python/bound_session.hpp"
#include "dovra-python/dovra_value.hpp"
#include "dovra-python/eager.hpp"
#include "dovra-python/module_functions.hpp"
#include "dovra-python/outputs.hpp"
#include "dovra-python/session_object.hpp"

namespace dovra::python {
namespace {

constexpr const char* kVersion = "0.1.0-dev.6";
constexpr const char* kDoc =
    "dovra \xE2\x80\x94 Python bindings for ONNX inference, eager op dispatch, and generative AI.";

int add_text(PyObject* module, const char* name, const char* value) {
  PyRef text = PyRef::steal(PyUnicode_FromString(value));
  return text ? add_attribute(module, name, text.get()) : -1;
}

// Creates nothing at import beyond type objects: no session, provider,
// thread or eager context.
int exec_module(PyObject* module) {
  if (add_text(module, "__version__", kVersion) < 0 || add_text(module, "__doc__", kDoc) < 0) return -1;
  for (ClassSlot* c : {&g_inference_session_class, &g_node_arg_class, &g_model_metadata_class,
                       &g_outputs_class, &g_bound_session_class, &g_dovra_value_class})
    if (add_class(module, *c) < 0) return -1;
  if (register_eager_submodule(module) < 0) return -1;
  return add_module_functions(module);
}

PyModuleDef_Slot g_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "dovra", "The `dovra` Python module.", 0, nullptr, g_module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace dovra::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_dovra() {
  return PyModuleDef_Init(&dovra::python::g_module);
}
