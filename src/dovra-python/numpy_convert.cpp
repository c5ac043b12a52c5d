#include "dovra-python/numpy_convert.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-python/classes.hpp"
#include "dovra-python/element_names.hpp"
#include "dovra-python/errors.hpp"
#include "dovra-session/cpu_host.hpp"
#include "dovra-support/text.hpp"

namespace dovra::python {
namespace {

std::string cannot_convert_text(ir::DataType t) {
  return fmt::format(
      "output tensor has dtype {}, which dovra's Python binding cannot yet convert to a numpy "
      "array (supported: bool, int8/16/32/64, uint8/16/32/64, float16/32/64, bfloat16). This is "
      "a binding limitation, not a model error.",
      ir::data_type_name(t));
}

// A Python object looked up once and kept for the rest of the process: the
// first answer stored wins, a later one is dropped.
PyRef keep(std::atomic<PyObject*>& slot, PyRef fresh) {
  PyObject* expected = nullptr;
  if (fresh && slot.compare_exchange_strong(expected, fresh.get())) return PyRef::borrow(fresh.release());
  return expected != nullptr ? PyRef::borrow(expected) : fresh;
}

// What conversions ask numpy on every run, answered once: the ndarray type
// and the dtype object of each element type, for the first numpy module
// seen (numpy, once imported, stays loaded). Another module object, which
// only a reloaded numpy would give, is asked each time.
struct NumpyObjects {
  std::atomic<PyObject*> module{nullptr};
  std::atomic<PyObject*> ndarray{nullptr};
  std::array<std::atomic<PyObject*>, 256> dtypes{};

  bool serves(PyObject* numpy) {
    PyObject* expected = nullptr;
    if (module.compare_exchange_strong(expected, numpy)) {
      Py_INCREF(numpy);  // the identity stays valid
      return true;
    }
    return expected == numpy;
  }
};

NumpyObjects& numpy_objects() {
  static NumpyObjects* objects = new NumpyObjects;  // never destroyed: Python may be gone by then
  return *objects;
}

PyRef ndarray_type(PyObject* numpy) {
  NumpyObjects& cache = numpy_objects();
  const bool cached = cache.serves(numpy);
  if (PyObject* known = cached ? cache.ndarray.load() : nullptr) return PyRef::borrow(known);
  PyRef fresh = PyRef::steal(PyObject_GetAttrString(numpy, "ndarray"));
  return cached ? keep(cache.ndarray, std::move(fresh)) : fresh;
}

// The numpy dtype object; `bf16_message` is raised when ml_dtypes is missing.
PyRef make_dtype_object(PyObject* numpy, ir::DataType t, const std::string& bf16_message) {
  const char* name = numpy_name(t);
  if (name == nullptr) return PyRef::steal(raise(PyExc_TypeError, cannot_convert_text(t)));
  if (t == ir::DataType::BFloat16) {
    PyRef ml = PyRef::steal(PyImport_ImportModule("ml_dtypes"));
    if (!ml) {
      PyErr_Clear();
      return PyRef::steal(raise(PyExc_RuntimeError, bf16_message));
    }
    PyRef bf16 = PyRef::steal(PyObject_GetAttrString(ml.get(), "bfloat16"));
    if (!bf16) return {};
    return PyRef::steal(PyObject_CallMethod(numpy, "dtype", "O", bf16.get()));
  }
  return PyRef::steal(PyObject_CallMethod(numpy, "dtype", "s", name));
}

PyRef dtype_object(PyObject* numpy, ir::DataType t, const std::string& bf16_message) {
  NumpyObjects& cache = numpy_objects();
  if (!cache.serves(numpy)) return make_dtype_object(numpy, t, bf16_message);
  std::atomic<PyObject*>& slot = cache.dtypes[static_cast<uint8_t>(t)];
  if (PyObject* known = slot.load()) return PyRef::borrow(known);
  return keep(slot, make_dtype_object(numpy, t, bf16_message));
}

// The address of an array's first element, from its array interface.
bool array_address(PyObject* array, uint8_t*& out) {
  PyRef iface = PyRef::steal(PyObject_GetAttrString(array, "__array_interface__"));
  if (!iface) return false;
  PyObject* data = PyDict_GetItemString(iface.get(), "data");  // borrowed
  if (data == nullptr || !PyTuple_Check(data) || PyTuple_GET_SIZE(data) < 1) {
    raise(PyExc_RuntimeError, "numpy array interface without a data address");
    return false;
  }
  void* p = PyLong_AsVoidPtr(PyTuple_GET_ITEM(data, 0));
  if (p == nullptr && PyErr_Occurred()) return false;
  out = static_cast<uint8_t*>(p);
  return true;
}

// Arrays in the other byte order are converted: their bytes are not ours.
PyRef native_order(PyRef array, PyObject* dtype) {
  PyRef native = PyRef::steal(PyObject_GetAttrString(dtype, "isnative"));
  if (!native) return {};
  int is_native = PyObject_IsTrue(native.get());
  if (is_native < 0) return {};
  if (is_native) return array;
  PyRef swapped = PyRef::steal(PyObject_CallMethod(dtype, "newbyteorder", "s", "="));
  if (!swapped) return {};
  return PyRef::steal(PyObject_CallMethod(array.get(), "astype", "O", swapped.get()));
}

bool read_shape(PyObject* array, const std::string& name, std::vector<uint64_t>& shape) {
  PyRef tuple = PyRef::steal(PyObject_GetAttrString(array, "shape"));
  if (!tuple) return false;
  if (!PyTuple_Check(tuple.get())) {
    raise(PyExc_ValueError, fmt::format("input {}: unreadable shape", quote_text(name)));
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
    PyRef index = PyRef::steal(PyNumber_Index(PyTuple_GET_ITEM(tuple.get(), i)));
    if (!index) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    shape.push_back(v);
  }
  return true;
}

// The device and element-type checks of every write, in their order; the
// numpy dtype object, or null with the error set.
PyRef output_dtype(PyObject* numpy, const std::string& name, const session::Tensor& tensor) {
  if (!ep::is_host_visible(tensor.device().device_type))
    return PyRef::steal(raise(
        PyExc_RuntimeError,
        fmt::format("output {} is on {}; host-reading a device-resident (CUDA) tensor into "
                    "a numpy array is not supported — export it zero-copy via __dlpack__ "
                    "(e.g. torch.from_dlpack) or move it to CPU first.",
                    quote_text(name), support::debug_string(tensor.device()))));
  // The message is only ever raised for bfloat16, so only then is it made.
  std::string bf16_message;
  if (tensor.dtype() == ir::DataType::BFloat16)
    bf16_message = fmt::format("output {} is bfloat16, which requires the `ml_dtypes` package to represent as a "
                               "numpy array. Install it with `pip install ml_dtypes`.",
                               quote_text(name));
  return dtype_object(numpy, tensor.dtype(), bf16_message);
}

PyRef shape_tuple(const std::vector<uint64_t>& dims) {
  PyRef shape = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(dims.size())));
  if (!shape) return {};
  for (size_t i = 0; i < dims.size(); ++i) {
    PyObject* d = PyLong_FromUnsignedLongLong(dims[i]);
    if (d == nullptr) return {};
    PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), d);
  }
  return shape;
}

// Keeps a numpy array alive while a tensor borrows its memory.
class ArrayKeepAlive final : public session::ReleaseGuard {
 public:
  explicit ArrayKeepAlive(PyRef array) : array_(std::move(array)) {}
  ~ArrayKeepAlive() override {
    release_holding_gil([&] { array_ = PyRef(); }, [&] { (void)array_.release(); });
  }

 private:
  PyRef array_;
};

// The base object of an output array: it owns the tensor and lends its
// bytes, writable, through the buffer protocol.
struct OutputStorage {
  session::Tensor tensor;
};

int output_storage_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  const session::Tensor& t = payload<OutputStorage>(self).tensor;
  return PyBuffer_FillInfo(view, self, t.buffer().data(), static_cast<Py_ssize_t>(t.storage_bytes()), 0, flags);
}

PyType_Slot g_output_storage_slots[] = {
    {Py_tp_doc, const_cast<char*>("The memory of an array returned by InferenceSession.run.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<OutputStorage>)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(output_storage_getbuffer)},
    {0, nullptr},
};

PyType_Spec g_output_storage_spec = {"dovra.OutputStorage", instance_size<OutputStorage>(), 0,
                                     kNoConstructorFlags, g_output_storage_slots};

ClassSlot g_output_storage_class{"OutputStorage", &g_output_storage_spec};

// The element type of a native-order buffer-protocol item format, as
// numpy exports its arrays; empty for anything else (the general path then
// decides, with its messages).
std::optional<ir::DataType> type_from_buffer_format(const char* format, Py_ssize_t itemsize) {
  if (format == nullptr) return std::nullopt;
  if (*format == '=' || *format == '@') ++format;
  if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
  using T = ir::DataType;
  switch (format[0]) {
    case 'f': return itemsize == 4 ? std::optional(T::Float32) : std::nullopt;
    case 'd': return itemsize == 8 ? std::optional(T::Float64) : std::nullopt;
    case 'e': return itemsize == 2 ? std::optional(T::Float16) : std::nullopt;
    case '?': return itemsize == 1 ? std::optional(T::Bool) : std::nullopt;
    case 'b': case 'h': case 'i': case 'l': case 'q':
      switch (itemsize) {
        case 1: return T::Int8;
        case 2: return T::Int16;
        case 4: return T::Int32;
        case 8: return T::Int64;
        default: return std::nullopt;
      }
    case 'B': case 'H': case 'I': case 'L': case 'Q':
      switch (itemsize) {
        case 1: return T::Uint8;
        case 2: return T::Uint16;
        case 4: return T::Uint32;
        case 8: return T::Uint64;
        default: return std::nullopt;
      }
    default: return std::nullopt;
  }
}

}  // namespace

bool read_contiguous_ndarray(PyObject* numpy, PyObject* value, HostArray& out) {
  PyRef ndarray = ndarray_type(numpy);
  if (!ndarray) return PyErr_Clear(), false;
  if (reinterpret_cast<PyObject*>(Py_TYPE(value)) != ndarray.get()) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) return PyErr_Clear(), false;
  const std::optional<ir::DataType> type = type_from_buffer_format(view.format, view.itemsize);
  if (type) {
    out.shape.assign(view.shape, view.shape + view.ndim);
    out.element_type = *type;
    out.bytes = {static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len)};
    // The array keeps its memory for as long as it is held: numpy refuses
    // to resize an array that others reference.
    out.array = PyRef::borrow(value);
  }
  PyBuffer_Release(&view);
  return type.has_value();
}

bool numpy_to_host_array(PyObject* numpy, const std::string& name, PyObject* value, HostArray& out) {
  if (read_contiguous_ndarray(numpy, value, out)) return true;
  // `ascontiguousarray` returns at least one dimension, so the rank comes
  // from `asarray`: a numpy scalar or 0-d array stays a scalar.
  PyRef as_array = PyRef::steal(PyObject_CallMethod(numpy, "asarray", "O", value));
  PyRef array = as_array ? PyRef::steal(PyObject_CallMethod(numpy, "ascontiguousarray", "O", as_array.get()))
                         : PyRef();
  if (!array) {
    PyErr_Clear();
    raise(PyExc_TypeError, fmt::format("input {}: expected a numpy.ndarray, got a value numpy "
                                       "could not interpret as an array",
                                       quote_text(name)));
    return false;
  }
  PyRef dtype = PyRef::steal(PyObject_GetAttrString(array.get(), "dtype"));
  if (!dtype) return false;
  PyRef dname = PyRef::steal(PyObject_GetAttrString(dtype.get(), "name"));
  if (!dname) return false;
  if (!PyUnicode_Check(dname.get())) {
    raise(PyExc_TypeError, fmt::format("input {}: unreadable dtype", quote_text(name)));
    return false;
  }
  const char* text = PyUnicode_AsUTF8(dname.get());
  if (text == nullptr) return false;
  const std::optional<ir::DataType> type = type_from_numpy_name(text);
  if (!type) {
    raise(PyExc_TypeError,
          fmt::format("input {} has numpy dtype {}, which dovra does not support. Supported dtypes: "
                      "bool, int8/16/32/64, uint8/16/32/64, float16, float32, float64, bfloat16. "
                      "Cast the array with `.astype(...)` to a supported dtype.",
                      quote_text(name), quote_text(text)));
    return false;
  }
  if (!read_shape(as_array.get(), name, out.shape)) return false;
  array = native_order(std::move(array), dtype.get());
  if (!array) return false;
  PyRef nbytes = PyRef::steal(PyObject_GetAttrString(array.get(), "nbytes"));
  if (!nbytes) return false;
  const Py_ssize_t len = PyLong_AsSsize_t(nbytes.get());
  if (len < 0) return false;
  uint8_t* data = nullptr;
  if (len > 0 && !array_address(array.get(), data)) return false;
  out.element_type = *type;
  out.array = std::move(array);
  out.bytes = {data, static_cast<size_t>(len)};
  return true;
}

session::SessionResult<session::Tensor> borrow_host_array(HostArray host) {
  const auto expected = host.element_type == ir::DataType::Undefined
                            ? std::nullopt
                            : ir::checked_storage_bytes(host.element_type, host.shape);
  if (host.bytes.empty() || !expected || *expected != host.bytes.size())
    return session::Tensor::from_raw_cpu(host.element_type, std::move(host.shape), host.bytes);
  session::ProviderRef cpu = DOVRA_TRY(session::global_cpu_provider());
  // The alignment the address really has, so the run borrows it only when
  // its kernels may read it in place.
  const auto address = reinterpret_cast<uintptr_t>(host.bytes.data());
  const uint64_t align = std::min<uint64_t>(address & (~address + 1), 64);
  ep::DeviceBuffer buffer = ep::DeviceBuffer::from_borrowed_parts(
      const_cast<uint8_t*>(host.bytes.data()), cpu->device(), host.bytes.size(), align);
  return session::Tensor::adopt(std::move(cpu), std::move(buffer), host.element_type, std::move(host.shape),
                                std::make_unique<ArrayKeepAlive>(std::move(host.array)));
}

PyObject* tensor_to_numpy(PyObject* numpy, const std::string& name, const session::Tensor& tensor) {
  PyRef dtype = output_dtype(numpy, name, tensor);
  if (!dtype) return nullptr;
  PyRef shape = shape_tuple(tensor.shape());
  if (!shape) return nullptr;
  PyRef array = PyRef::steal(PyObject_CallMethod(numpy, "empty", "OO", shape.get(), dtype.get()));
  if (!array) return nullptr;
  std::span<const uint8_t> bytes = tensor.host_bytes();
  if (!bytes.empty()) {
    uint8_t* dst = nullptr;
    if (!array_address(array.get(), dst)) return nullptr;
    std::memcpy(dst, bytes.data(), bytes.size());
  }
  return array.release();
}

PyObject* tensor_into_numpy(PyObject* numpy, const std::string& name, session::Tensor tensor) {
  if (!ep::is_host_visible(tensor.device().device_type) || tensor.element_count() == 0 ||
      tensor.buffer().ownership() == ep::BufferOwnership::Borrowed)
    return tensor_to_numpy(numpy, name, tensor);
  PyRef dtype = output_dtype(numpy, name, tensor);
  if (!dtype) return nullptr;
  PyRef shape = shape_tuple(tensor.shape());
  if (!shape) return nullptr;
  PyRef ndarray = ndarray_type(numpy);
  if (!ndarray) return nullptr;
  PyRef storage = PyRef::steal(new_instance(g_output_storage_class, OutputStorage{std::move(tensor)}));
  if (!storage) return nullptr;
  return PyObject_CallFunctionObjArgs(ndarray.get(), shape.get(), dtype.get(), storage.get(), nullptr);
}

PyObject* numpy_dtype_for(ir::DataType t) {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  return dtype_object(numpy.get(), t,
                      "dtype is bfloat16, which requires the `ml_dtypes` package to represent as "
                      "a numpy dtype. Install it with `pip install ml_dtypes`.")
      .release();
}

}  // namespace dovra::python
