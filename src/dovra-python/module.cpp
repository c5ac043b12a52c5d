// The `dovra` extension module: module definition with multi-phase init.
#include "dovra-python/py_ref.hpp"

namespace dovra::python {
namespace {

constexpr const char* kVersion = "0.1.0-dev.6";

int exec_module(PyObject* module) {
  PyRef version = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!version) return -1;
  return PyModule_AddObjectRef(module, "__version__", version.get());
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "dovra",
    "Runs ONNX models on dovra's own CPU kernels.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace dovra::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_dovra() {
  return PyModuleDef_Init(&dovra::python::g_module);
}
