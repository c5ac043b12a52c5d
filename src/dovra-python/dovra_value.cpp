#include "dovra-python/dovra_value.hpp"

#include <fmt/format.h>

#include <limits>

#include "dovra-dlpack/element_types.hpp"
#include "dovra-dlpack/exchange.hpp"
#include "dovra-python/dlpack_import.hpp"
#include "dovra-python/element_names.hpp"
#include "dovra-python/numpy_convert.hpp"
#include "dovra-support/text.hpp"

namespace dovra::python {
namespace {


DovraValue& value_of(PyObject* self) { return payload<DovraValue>(self); }

// Keeps the exported tensor alive until the consumer's deleter call.
class TensorShare final : public dlpack::ExportOwner {
 public:
  explicit TensorShare(std::shared_ptr<session::Tensor> t) : tensor_(std::move(t)) {}

 private:
  std::shared_ptr<session::Tensor> tensor_;
};

// The DLPack (type, id) of the tensor's device, or BufferError.
bool export_device(const session::Tensor& t, dlpack::DLDevice& out) {
  using K = ir::DeviceType::Kind;
  const ir::DeviceId& d = t.device();
  if (d.device_type.kind == K::Cpu || d.device_type.kind == K::Mlx) {
    out = {dlpack::kDeviceCpu, 0};
    return true;
  }
  if (d.device_type.kind == K::Cuda) {
    if (d.index > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
      return raise(PyExc_BufferError,
                   fmt::format("CUDA device ordinal {} does not fit DLPack's i32 device_id", d.index)),
             false;
    out = {dlpack::kDeviceCuda, static_cast<int32_t>(d.index)};
    return true;
  }
  raise(PyExc_BufferError,
        fmt::format("dovra output lives on device {}, which has no DLPack export path yet. Use "
                    "`.numpy()` to obtain a host copy.",
                    support::debug_string(d.device_type)));
  return false;
}

bool export_type(const session::Tensor& t, dlpack::DLDataType& out) {
  const auto dl = dlpack::dl_type_for(t.dtype());
  if (dl) {
    out = *dl;
    return true;
  }
  raise(PyExc_TypeError,
        fmt::format("output tensor has dtype {}, which dovra cannot yet export over DLPack "
                    "(supported: bool, int8/16/32/64, uint8/16/32/64, float16/32/64, bfloat16). "
                    "Use `.numpy()` if a copy is acceptable, or file for DLPack support of this "
                    "dtype.",
                    ir::data_type_name(t.dtype())));
  return false;
}

// True when max_version asks for a major version of at least 1.
bool wants_versioned(PyObject* max_version) {
  if (max_version == nullptr || max_version == Py_None) return false;
  if (!PyTuple_Check(max_version) || PyTuple_GET_SIZE(max_version) != 2) return false;
  PyObject* major = PyTuple_GET_ITEM(max_version, 0);
  PyObject* minor = PyTuple_GET_ITEM(max_version, 1);
  if (!PyLong_Check(major) || !PyLong_Check(minor)) return false;
  int overflow = 0;
  long long m = PyLong_AsLongLongAndOverflow(major, &overflow);
  return overflow > 0 || m > 0;
}

// Checks dl_device against the value's own device pair.
bool check_dl_device(PyObject* dl_device, dlpack::DLDevice own) {
  if (dl_device == nullptr || dl_device == Py_None) return true;
  const char* message = "__dlpack__(dl_device=...) must be a (device_type, device_id) tuple of ints";
  long long pair[2];
  if (!PyTuple_Check(dl_device) || PyTuple_GET_SIZE(dl_device) != 2)
    return raise(PyExc_TypeError, message), false;
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyTuple_GET_ITEM(dl_device, i);
    pair[i] = PyLong_Check(item) ? PyLong_AsLongLong(item) : -1;
    if (!PyLong_Check(item) || (pair[i] == -1 && PyErr_Occurred()))
      return PyErr_Clear(), raise(PyExc_TypeError, message), false;
  }
  if (pair[0] == own.device_type && pair[1] == own.device_id) return true;
  raise(PyExc_BufferError,
        fmt::format("__dlpack__ cannot move this value to device ({}, {}) on export; it lives on "
                    "({}, {}). Import it on its own device, or use `.numpy()`.",
                    pair[0], pair[1], own.device_type, own.device_id));
  return false;
}

extern "C" void capsule_destructor(PyObject* capsule) {
  if (PyCapsule_IsValid(capsule, "used_dltensor") ||
      PyCapsule_IsValid(capsule, "used_dltensor_versioned"))
    return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // a destructor must not clobber a pending error
  const bool versioned = PyCapsule_IsValid(capsule, kDlpackVersionedName);
  void* p = PyCapsule_GetPointer(capsule, versioned ? kDlpackVersionedName : kDlpackLegacyName);
  if (p == nullptr) {
    PyErr_WriteUnraisable(capsule);
  } else if (versioned) {
    dlpack::call_dltensor_versioned_deleter(static_cast<dlpack::DLManagedTensorVersioned*>(p));
  } else {
    dlpack::call_dltensor_deleter(static_cast<dlpack::DLManagedTensor*>(p));
  }
  PyErr_Restore(type, value, traceback);
}

PyObject* make_capsule(const DovraValue& v, dlpack::DLDevice device, dlpack::DLDataType type,
                       bool versioned) {
  dlpack::ExportDesc desc;
  desc.data = v.tensor->data_ptr();
  desc.device = device;
  desc.dtype = type;
  for (uint64_t d : v.tensor->shape()) desc.shape.push_back(static_cast<int64_t>(d));
  auto owner = std::make_unique<TensorShare>(v.tensor);
  if (versioned) {
    auto* m = dlpack::export_dltensor_versioned(std::move(owner), std::move(desc), 0);
    PyObject* cap = PyCapsule_New(m, kDlpackVersionedName, capsule_destructor);
    if (cap == nullptr) dlpack::call_dltensor_versioned_deleter(m);
    return cap;
  }
  auto* m = dlpack::export_dltensor(std::move(owner), std::move(desc));
  PyObject* cap = PyCapsule_New(m, kDlpackLegacyName, capsule_destructor);
  if (cap == nullptr) dlpack::call_dltensor_deleter(m);
  return cap;
}

PyObject* dlpack_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"stream", "max_version", "dl_device", "copy", nullptr};
  PyObject *stream = nullptr, *max_version = nullptr, *dl_device = nullptr, *copy = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:__dlpack__", const_cast<char**>(kw), &stream,
                                   &max_version, &dl_device, &copy))
    return nullptr;
  if (copy != nullptr && copy != Py_None && !PyBool_Check(copy))
    return raise(PyExc_TypeError, "argument 'copy': expected a bool or None");
  if (copy == Py_True)
    return raise(PyExc_BufferError,
                 "__dlpack__(copy=True) is not supported: dovra exports a zero-copy borrow of its "
                 "output buffer. Call `.numpy()` for an owned copy instead.");
  const DovraValue& v = value_of(self);
  dlpack::DLDevice device;
  dlpack::DLDataType type;
  if (!export_device(*v.tensor, device) || !export_type(*v.tensor, type)) return nullptr;
  if (device.device_type == dlpack::kDeviceCuda) {
    const bool skip = stream != nullptr && PyLong_Check(stream) && PyLong_AsLongLong(stream) == -1;
    PyErr_Clear();
    if (!skip) {
      auto synced = v.tensor->synchronize();
      if (!synced)
        return raise(PyExc_BufferError,
                     "failed to synchronize the CUDA stream before DLPack export (the exported "
                     "buffer may not be valid yet): " + synced.error().display());
    }
  }
  if (!check_dl_device(dl_device, device)) return nullptr;
  return make_capsule(v, device, type, wants_versioned(max_version));
}

PyObject* dlpack_device_method(PyObject* self, PyObject*) {
  dlpack::DLDevice device;
  if (!export_device(*value_of(self).tensor, device)) return nullptr;
  return Py_BuildValue("(ii)", device.device_type, device.device_id);
}

PyObject* numpy_method(PyObject* self, PyObject*) {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  const DovraValue& v = value_of(self);
  return guarded<>(static_cast<PyObject*>(nullptr),
                   [&] { return tensor_to_numpy(numpy.get(), v.name, *v.tensor); });
}

PyObject* array_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"dtype", "copy", nullptr};
  PyObject *dtype = nullptr, *copy = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:__array__", const_cast<char**>(kw), &dtype, &copy))
    return nullptr;
  if (copy == Py_False)
    return raise(PyExc_ValueError,
                 "__array__(copy=False) cannot be satisfied: DovraValue has no zero-copy numpy "
                 "view. Use np.from_dlpack(v) for a true borrow, or omit copy / pass copy=True to "
                 "get a copy.");
  PyRef array = PyRef::steal(numpy_method(self, nullptr));
  if (!array || dtype == nullptr || dtype == Py_None) return array.release();
  return PyObject_CallMethod(array.get(), "astype", "O", dtype);
}

PyObject* shape_getter(PyObject* self, void*) {
  const auto& dims = value_of(self).tensor->shape();
  PyRef t = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(dims.size())));
  if (!t) return nullptr;
  for (size_t i = 0; i < dims.size(); ++i) {
    PyObject* d = PyLong_FromUnsignedLongLong(dims[i]);
    if (d == nullptr) return nullptr;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), d);
  }
  return t.release();
}

PyObject* dtype_getter(PyObject* self, void*) { return numpy_dtype_for(value_of(self).tensor->dtype()); }

Py_ssize_t value_length(PyObject* self) {
  const auto& dims = value_of(self).tensor->shape();
  if (dims.empty())
    return raise(PyExc_TypeError, "len() of unsized DovraValue (0-dimensional tensor)"), -1;
  if (dims[0] > static_cast<uint64_t>(PY_SSIZE_T_MAX))
    return raise(PyExc_OverflowError, "DovraValue's first dimension does not fit a Python length"), -1;
  return static_cast<Py_ssize_t>(dims[0]);
}

PyObject* value_repr(PyObject* self) {
  const DovraValue& v = value_of(self);
  return PyUnicode_FromString(fmt::format("DovraValue(name={}, shape={}, dtype={})", quote_text(v.name),
                                          shape_text(v.tensor->shape()),
                                          dtype_display_name(v.tensor->dtype()))
                                  .c_str());
}

PyMethodDef g_value_methods[] = {
    {"__dlpack__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dlpack_method)),
     METH_VARARGS | METH_KEYWORDS,
     "__dlpack__($self, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
     "Export this value as a DLPack `\"dltensor\"` PyCapsule (zero-copy). With max_version (1, 0) "
     "or later the capsule is \"dltensor_versioned\"; the consumer shares this value's buffer."},
    {"__dlpack_device__", dlpack_device_method, METH_NOARGS,
     "__dlpack_device__($self)\n--\n\n"
     "`(device_type, device_id)` for this value, per the DLPack protocol."},
    {"numpy", numpy_method, METH_NOARGS,
     "numpy($self)\n--\n\nCopy this value into a numpy array (the pre-DLPack behaviour)."},
    {"__array__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(array_method)),
     METH_VARARGS | METH_KEYWORDS,
     "__array__($self, dtype=None, copy=None)\n--\n\n"
     "Always returns a copy; `dtype` casts it. `copy=False` raises, since there is no zero-copy "
     "numpy view (use np.from_dlpack for a borrow)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_value_getset[] = {
    {"shape", shape_getter, nullptr,
     "The value's shape as a tuple of ints (like `numpy.ndarray.shape`).", nullptr},
    {"dtype", dtype_getter, nullptr,
     "The value's numpy dtype object (like `numpy.ndarray.dtype`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_value_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A zero-copy-capable output value returned by run_with_values.\n\n"
                    "`__dlpack__` and `__dlpack_device__` implement the DLPack producer protocol, "
                    "so consumers (np.from_dlpack, torch.from_dlpack) borrow the runtime's buffer "
                    "without copying; `numpy()` is the copying path. Every export moves a clone "
                    "of the shared tensor reference into the exported tensor's owner, so the "
                    "buffer outlives this object for as long as any consumer holds the array.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<DovraValue>)},
    {Py_tp_methods, g_value_methods},
    {Py_tp_getset, g_value_getset},
    {Py_tp_repr, reinterpret_cast<void*>(value_repr)},
    {Py_mp_length, reinterpret_cast<void*>(value_length)},
    {0, nullptr},
};

PyType_Spec g_value_spec = {"dovra.DovraValue", instance_size<DovraValue>(), 0, kNoConstructorFlags, g_value_slots};

}  // namespace

ClassSlot g_dovra_value_class{"DovraValue", &g_value_spec};

PyObject* new_dovra_value(std::string name, session::Tensor tensor) {
  return new_instance(g_dovra_value_class,
                      DovraValue{std::move(name), std::make_shared<session::Tensor>(std::move(tensor))});
}

const DovraValue* as_dovra_value(PyObject* obj) {
  if (g_dovra_value_class.type == nullptr || Py_TYPE(obj) != g_dovra_value_class.type) return nullptr;
  return &payload<DovraValue>(obj);
}

}  // namespace dovra::python
