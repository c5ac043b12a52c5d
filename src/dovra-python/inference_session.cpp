// InferenceSession: construction and introspection.
#include <fmt/format.h>
#include <sys/stat.h>

#include "dovra-python/bound_session.hpp"
#include "dovra-python/run_paths.hpp"
#include "dovra-python/session_object.hpp"

namespace dovra::python {
namespace {

constexpr const char* kCpu = "CPUExecutionProvider";

bool check_providers(const std::vector<std::string>& providers) {
  if (providers.empty())
    return raise(PyExc_ValueError, "providers must be a non-empty list; pass [\"CPUExecutionProvider\"] "
                                   "or omit the argument for the default"),
           false;
  for (const std::string& p : providers) {
    if (p == kCpu) continue;
    if (p == "CUDAExecutionProvider")
      return raise(PyExc_ValueError,
                   "CUDAExecutionProvider is unavailable at runtime: dovra could not construct a "
                   "CUDA provider with a loadable driver, CUDA libraries, and device. Install a "
                   "CUDA-enabled dovra wheel plus its `cuda` extra, verify the NVIDIA driver, or "
                   "request only \"CPUExecutionProvider\"."),
             false;
    return raise(PyExc_ValueError,
                 fmt::format("unknown execution provider {}. Available providers on this machine: {}",
                             quote_text(p), quoted_list({kCpu}))),
           false;
  }
  return true;
}

// str(obj) as UTF-8; a lone surrogate becomes U+FFFD per byte.
bool path_text(PyObject* obj, std::string& out) {
  PyRef s = PyRef::steal(PyObject_Str(obj));
  PyRef bytes = s ? PyRef::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogatepass")) : PyRef();
  PyRef clean = bytes ? PyRef::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.get()),
                                                           PyBytes_GET_SIZE(bytes.get()), "replace"))
                      : PyRef();
  const char* utf8 = clean ? PyUnicode_AsUTF8(clean.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, "InferenceSession(path_or_bytes): expected a filesystem path "
                           "(str/os.PathLike) or model bytes");
    return false;
  }
  out = utf8;
  return true;
}

SessionObject& self_session(PyObject* self) { return session_of(self); }

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"path_or_bytes", "providers", nullptr};
  PyObject* source = nullptr;
  PyObject* providers_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:InferenceSession", const_cast<char**>(kw), &source,
                                   &providers_obj))
    return nullptr;
  Selection providers;
  if (!read_name_list(providers_obj, "providers", providers)) return nullptr;
  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    std::unique_ptr<SessionObject> s = open_session(source, std::move(providers));
    if (!s) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&payload<SessionObject>(self)) SessionObject(std::move(*s));
    return self;
  });
}

PyObject* get_inputs(PyObject* self, PyObject*) { return node_args_from_io_meta(self_session(self).handle->inputs()); }
PyObject* get_outputs(PyObject* self, PyObject*) { return node_args_from_io_meta(self_session(self).handle->outputs()); }

PyObject* string_list(const std::vector<std::string>& names) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& n : names) {
    PyRef s = PyRef::steal(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get_providers(PyObject* self, PyObject*) { return string_list(self_session(self).providers); }
PyObject* input_names(PyObject* self, void*) { return string_list(io_names(self_session(self).handle->inputs())); }
PyObject* session_output_names(PyObject* self, void*) { return string_list(io_names(self_session(self).handle->outputs())); }

PyObject* get_modelmeta(PyObject* self, PyObject*) {
  return guarded<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
    std::optional<session::ModelMetadataRecord> meta;
    {
      // A run holds the mutex without the interpreter lock; wait the same way.
      GilReleased nogil;
      meta = self_session(self).handle->metadata();
    }
    if (!meta) return raise(PyExc_RuntimeError, "InferenceSession state is unavailable");
    return new_model_metadata(std::move(*meta));
  });
}

PyObject* session_run_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  Selection names;
  PyObject* feed = nullptr;
  if (!parse_run_args(args, kwargs, "run", names, feed)) return nullptr;
  return run_to_numpy(self, names, feed);
}

PyObject* session_run_with_values_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  Selection names;
  PyObject* feed = nullptr;
  if (!parse_run_args(args, kwargs, "run_with_values", names, feed)) return nullptr;
  return run_to_values(self, names, feed);
}

PyObject* session_call(PyObject* self, PyObject* args, PyObject* kwargs) { return run_call(self, args, kwargs, std::nullopt); }

#define KW_METHOD(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef g_session_methods[] = {
    {"run", KW_METHOD(session_run_method), METH_VARARGS | METH_KEYWORDS,
     "run($self, output_names, input_feed)\n--\n\n"
     "Runs the model on the feed (a dict of input name to array) and returns numpy arrays for "
     "the selected outputs (None: all, in graph order)."},
    {"run_with_values", KW_METHOD(session_run_with_values_method), METH_VARARGS | METH_KEYWORDS,
     "run_with_values($self, output_names, input_feed)\n--\n\n"
     "Like run, but returns zero-copy DovraValue objects."},
    {"get_inputs", get_inputs, METH_NOARGS, "get_inputs($self)\n--\n\nThe model inputs as NodeArg objects."},
    {"get_outputs", get_outputs, METH_NOARGS, "get_outputs($self)\n--\n\nThe model outputs as NodeArg objects."},
    {"get_modelmeta", get_modelmeta, METH_NOARGS, "get_modelmeta($self)\n--\n\nThe model's metadata."},
    {"get_providers", get_providers, METH_NOARGS,
     "get_providers($self)\n--\n\nThe execution providers this session uses."},
    {"bind_outputs", KW_METHOD(bind_outputs), METH_VARARGS,
     "bind_outputs($self, *names)\n--\n\n"
     "A BoundSession proxy that selects these outputs on every call."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_session_getset[] = {
    {"input_names", input_names, nullptr, "The model input names, in graph order.", nullptr},
    {"output_names", session_output_names, nullptr, "The model output names, in graph order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_session_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "InferenceSession(path_or_bytes, providers=None)\n--\n\n"
                    "A loaded ONNX model ready for inference. The runtime session inside needs "
                    "exclusive access to run, and a free-threaded interpreter can call methods "
                    "concurrently, so the session is guarded by a mutex; the object is safe to "
                    "share between threads.")},
    {Py_tp_new, reinterpret_cast<void*>(session_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<SessionObject>)},
    {Py_tp_methods, g_session_methods},
    {Py_tp_getset, g_session_getset},
    {Py_tp_call, reinterpret_cast<void*>(session_call)},
    {0, nullptr},
};
PyType_Spec g_session_spec = {"dovra.InferenceSession", instance_size<SessionObject>(), 0, kClassFlags, g_session_slots};

}  // namespace

ClassSlot g_inference_session_class{"InferenceSession", &g_session_spec};

SessionObject& session_of(PyObject* self) { return payload<SessionObject>(self); }

std::vector<std::string> io_names(const std::vector<session::IoMeta>& metas) {
  std::vector<std::string> names;
  names.reserve(metas.size());
  for (const auto& m : metas) names.push_back(m.name);
  return names;
}

bool read_name_list(PyObject* obj, const char* what, std::optional<std::vector<std::string>>& out) {
  if (obj == Py_None) return out.reset(), true;
  const std::string error = fmt::format("argument '{}': expected None or a sequence of str", what);
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return raise(PyExc_TypeError, error), false;
  PyRef seq = PyRef::steal(PySequence_Fast(obj, error.c_str()));
  if (!seq) return false;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    const char* s = PyUnicode_Check(item) ? PyUnicode_AsUTF8(item) : nullptr;
    if (s == nullptr) return PyErr_Clear(), raise(PyExc_TypeError, error), false;
    names.emplace_back(s);
  }
  out = std::move(names);
  return true;
}

std::unique_ptr<SessionObject> open_session(PyObject* source, std::optional<std::vector<std::string>> providers) {
  if (!check_providers(providers.value_or(std::vector<std::string>{kCpu}))) return nullptr;
  std::string label;
  std::optional<session::SessionResult<session::RtSession>> built;
  if (PyBytes_Check(source)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(source));
    const auto len = static_cast<size_t>(PyBytes_GET_SIZE(source));
    label = fmt::format("<{} bytes>", len);
    GilReleased nogil;  // the bytes object is immutable and we hold it
    built.emplace(session::RtSession::from_bytes({data, len}));
  } else {
    if (!path_text(source, label)) return nullptr;
    struct stat st;
    if (::stat(label.c_str(), &st) != 0)
      return raise(PyExc_FileNotFoundError,
                   fmt::format("model file not found: {}. Pass a path to an existing .onnx file, or "
                               "pass the serialized model as bytes.",
                               quote_text(label))),
             nullptr;
    GilReleased nogil;
    built.emplace(session::RtSession::from_path(label));
  }
  if (!*built)
    return raise(PyExc_ValueError,
                 fmt::format("failed to load ONNX model from {}: {}", label, built->error().display())),
           nullptr;
  auto s = std::make_unique<SessionObject>();
  s->handle = std::make_unique<session::SessionHandle>(std::move(**built));
  s->providers = {kCpu};
  return s;
}

}  // namespace dovra::python
