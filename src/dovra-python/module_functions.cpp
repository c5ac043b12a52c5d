// The module-level functions: load, get_available_providers and the two
// DLPack hooks the tests use; plus one test hook kept out of __all__, the
// CPU kernel registrations.
#include "dovra-python/module_functions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-python/dlpack_import.hpp"
#include "dovra-python/session_object.hpp"
#include "dovra-session/executor/plan/node_kinds.hpp"
#include "dovra-support/ascii.hpp"

namespace dovra::python {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The provider list a device text stands for.
std::optional<std::vector<std::string>> providers_for_device(const std::string& device) {
  const size_t colon = device.find(':');
  std::string base = device.substr(0, colon);
  for (char& c : base) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (base == "cpu") return std::vector<std::string>{"CPUExecutionProvider"};
  if (base == "cuda" || base == "gpu") {
    if (colon != std::string::npos && !all_digits(std::string_view(device).substr(colon + 1)))
      return raise(PyExc_ValueError,
                   fmt::format("invalid CUDA device ordinal in {}: expected a non-negative integer after "
                               "':', e.g. \"cuda:0\".",
                               quote_text(device))),
             std::nullopt;
    return std::vector<std::string>{"CUDAExecutionProvider", "CPUExecutionProvider"};
  }
  if (base == "metal" || base == "coreml")
    return std::vector<std::string>{"CoreMLExecutionProvider", "CPUExecutionProvider"};
  raise(PyExc_ValueError,
        fmt::format("unknown device {}. Supported devices: \"cpu\", \"cuda\" (or \"cuda:N\"), \"metal\". "
                    "For full control pass providers=[...] instead.",
                    quote_text(device)));
  return std::nullopt;
}

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path", "device", "providers", nullptr};
  PyObject *path = nullptr, *device = Py_None, *providers_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:load", const_cast<char**>(kw), &path, &device,
                                   &providers_obj))
    return nullptr;
  if (device != Py_None && !PyUnicode_Check(device))
    return raise(PyExc_TypeError, "argument 'device': expected None or str");
  std::optional<std::vector<std::string>> providers;
  if (!read_name_list(providers_obj, "providers", providers)) return nullptr;
  if (!providers) {
    const char* d = device == Py_None ? "cpu" : PyUnicode_AsUTF8(device);
    if (d == nullptr) return nullptr;
    providers = providers_for_device(d);
    if (!providers) return nullptr;
  }
  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    std::unique_ptr<SessionObject> s = open_session(path, std::move(providers));
    if (!s) return nullptr;
    return new_instance(g_inference_session_class, std::move(*s));
  });
}

PyObject* get_available_providers(PyObject*, PyObject*) { return Py_BuildValue("[s]", "CPUExecutionProvider"); }

PyObject* import_data_ptr(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"obj", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_dlpack_import_data_ptr", const_cast<char**>(kw), &obj))
    return nullptr;
  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    std::optional<session::Tensor> tensor;
    switch (import_dlpack(obj, tensor)) {
      case ImportOutcome::Failed: return nullptr;
      case ImportOutcome::NotImportable: Py_RETURN_NONE;
      case ImportOutcome::Borrowed: break;
    }
    return PyLong_FromVoidPtr(tensor->data_ptr());
  });
}

PyObject* import_drop_on_thread(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"obj", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_dlpack_import_drop_on_thread", const_cast<char**>(kw), &obj))
    return nullptr;
  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    std::optional<session::Tensor> tensor;
    switch (import_dlpack(obj, tensor)) {
      case ImportOutcome::Failed: return nullptr;
      case ImportOutcome::NotImportable: Py_RETURN_FALSE;
      case ImportOutcome::Borrowed: break;
    }
    if (!drop_on_spawned_thread(std::move(tensor))) return nullptr;
    Py_RETURN_TRUE;
  });
}

// Test hook: the (op_type, domain, since_version) rows the CPU provider's
// kernel registry is built from, in registration order. The node
// conformance suite runs the cases whose operators all appear here.
PyObject* cpu_kernel_registrations(PyObject*, PyObject*) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const ep_cpu::FamilyRow& row : ep_cpu::cpu_kernel_rows()) {
    PyRef item = PyRef::steal(Py_BuildValue("(s#s#K)", row.op_type.data(),
                                            static_cast<Py_ssize_t>(row.op_type.size()), row.domain.data(),
                                            static_cast<Py_ssize_t>(row.domain.size()),
                                            static_cast<unsigned long long>(row.since_version)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// The operators the executor runs without a kernel, in the same form.
PyObject* executor_operators(PyObject*, PyObject*) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const session::ExecutorOperator& op : session::kControlFlowOps) {
    PyRef item = PyRef::steal(Py_BuildValue("(s#sK)", op.op_type.data(), static_cast<Py_ssize_t>(op.op_type.size()), "",
                                            static_cast<unsigned long long>(op.since)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  for (std::string_view op : session::kSequenceOps) {
    PyRef item = PyRef::steal(Py_BuildValue("(s#sK)", op.data(), static_cast<Py_ssize_t>(op.size()), "",
                                            static_cast<unsigned long long>(session::kSequenceOpsSince)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

#define KW_FUNCTION(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef g_functions[] = {
    {"load", KW_FUNCTION(load), METH_VARARGS | METH_KEYWORDS,
     "load(path, *, device=None, providers=None)\n--\n\n"
     "Convenience loader returning a callable InferenceSession. `device` is a shorthand for "
     "provider selection (\"cpu\" by default, \"cuda\" or \"cuda:N\", \"metal\"); `providers`, "
     "when given, wins and `device` is ignored. Calls the InferenceSession constructor with the "
     "path (or model bytes) and the provider list."},
    {"get_available_providers", get_available_providers, METH_NOARGS,
     "get_available_providers()\n--\n\nThe execution providers this build can use."},
    {"_dlpack_import_data_ptr", KW_FUNCTION(import_data_ptr), METH_VARARGS | METH_KEYWORDS,
     "_dlpack_import_data_ptr(obj)\n--\n\n"
     "Test-only: the data address a zero-copy import of obj borrows, or None when obj would be "
     "copied. Not part of the public API."},
    {"_dlpack_import_drop_on_thread", KW_FUNCTION(import_drop_on_thread), METH_VARARGS | METH_KEYWORDS,
     "_dlpack_import_drop_on_thread(obj)\n--\n\n"
     "Test-only: imports obj zero-copy and drops it on a new thread without the interpreter lock; "
     "True when imported, False when obj would be copied. Not part of the public API."},
};

// Module attributes that are not part of the public API (absent from __all__).
PyMethodDef g_test_hooks[] = {
    {"_cpu_kernel_registrations", cpu_kernel_registrations, METH_NOARGS,
     "_cpu_kernel_registrations()\n--\n\n"
     "Test-only: the CPU provider's kernel registrations as (op_type, domain, since_version) "
     "tuples in registration order; domain \"\" is the default ONNX domain. Not part of the "
     "public API."},
    {"_executor_operators", executor_operators, METH_NOARGS,
     "_executor_operators()\n--\n\n"
     "Test-only: the operators the executor runs without a kernel, as (op_type, domain, "
     "since_version) tuples. Not part of the public API."},
};

}  // namespace

int add_module_functions(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : g_functions) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
    if (!fn || add_attribute(module, def.ml_name, fn.get()) < 0) return -1;
  }
  for (PyMethodDef& def : g_test_hooks) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, nullptr, module_name.get()));
    if (!fn || PyModule_AddObjectRef(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace dovra::python
