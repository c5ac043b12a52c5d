#include "dovra-python/dlpack_import.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <thread>

#include "dovra-dlpack/exchange.hpp"
#include "dovra-dlpack/import_check.hpp"
#include "dovra-python/errors.hpp"
#include "dovra-session/cpu_host.hpp"

namespace dovra::python {
namespace {


// Calls the producer's deleter with the interpreter lock held.
template <class Managed>
class ImportedCapsule final : public session::ReleaseGuard {
 public:
  explicit ImportedCapsule(Managed* tensor) : guard_(tensor) {}
  ~ImportedCapsule() override {
    release_holding_gil([&] { guard_.release(); }, [&] { guard_.forget(); });
  }

 private:
  dlpack::DLPackReleaseGuard<Managed> guard_;
};

// A (device_type, device_id) pair of ints, or the TypeError.
bool read_device_pair(PyObject* obj, long long& type, long long& id) {
  const char* message = "__dlpack_device__() must return a (device_type, device_id) tuple of ints";
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2) return raise(PyExc_TypeError, message), false;
  long long v[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* item = PyTuple_GET_ITEM(obj, i);
    if (!PyLong_Check(item)) return raise(PyExc_TypeError, message), false;
    v[i] = PyLong_AsLongLong(item);
    if (v[i] == -1 && PyErr_Occurred()) return PyErr_Clear(), raise(PyExc_TypeError, message), false;
  }
  type = v[0];
  id = v[1];
  return true;
}

bool fits_i32(long long v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// __dlpack__(max_version=(1, 0)), then __dlpack__(); null when both refuse.
PyRef request_capsule(PyObject* method) {
  PyRef kwargs = PyRef::steal(Py_BuildValue("{s:(ii)}", "max_version", 1, 0));
  PyRef empty = PyRef::steal(PyTuple_New(0));
  if (!kwargs || !empty) return {};
  PyRef capsule = PyRef::steal(PyObject_Call(method, empty.get(), kwargs.get()));
  if (!capsule) {
    PyErr_Clear();
    capsule = PyRef::steal(PyObject_CallNoArgs(method));
    if (!capsule) PyErr_Clear();
  }
  return capsule;
}

template <class Managed>
ImportOutcome adopt(PyObject* capsule, Managed* managed, const dlpack::BorrowPlan& plan,
                    const char* used_name, std::optional<session::Tensor>& out) {
  if (PyCapsule_SetName(capsule, used_name) != 0) return ImportOutcome::Failed;
  auto owner = std::make_unique<ImportedCapsule<Managed>>(managed);
  auto provider = session::global_cpu_provider();
  if (!provider) return raise_session_error(provider.error()), ImportOutcome::Failed;
  ep::DeviceBuffer buffer = ep::DeviceBuffer::from_borrowed_parts(
      plan.address, ir::DeviceId{ir::DeviceType::cpu(), 0}, plan.byte_len, plan.align);
  out.emplace(session::Tensor::adopt(std::move(*provider), std::move(buffer), plan.dtype, plan.dims,
                                     std::move(owner)));
  return ImportOutcome::Borrowed;
}

// A read-only tensor is copied; the capsule keeps its name and frees the
// producer's tensor when it goes.
ImportOutcome copy_read_only(const dlpack::BorrowPlan& plan, std::optional<session::Tensor>& out) {
  auto tensor = session::Tensor::from_raw_cpu(
      plan.dtype, plan.dims, {static_cast<const uint8_t*>(plan.address), plan.byte_len});
  if (!tensor) return raise_session_error(tensor.error()), ImportOutcome::Failed;
  out.emplace(std::move(*tensor));
  return ImportOutcome::Borrowed;
}

ImportOutcome import_capsule(PyObject* capsule, long long dev_type, long long dev_id,
                             std::optional<session::Tensor>& out) {
  const bool versioned = PyCapsule_IsValid(capsule, kDlpackVersionedName);
  if (!versioned && !PyCapsule_IsValid(capsule, kDlpackLegacyName)) return ImportOutcome::NotImportable;
  void* pointer = PyCapsule_GetPointer(capsule, versioned ? kDlpackVersionedName : kDlpackLegacyName);
  if (pointer == nullptr) return ImportOutcome::Failed;
  dlpack::DLPackTensorView view;
  bool read_only = false;
  if (versioned) {
    auto* m = static_cast<dlpack::DLManagedTensorVersioned*>(pointer);
    // Another major version may lay the tensor out differently.
    if (m->version.major != dlpack::kMajorVersion) return ImportOutcome::NotImportable;
    read_only = (m->flags & dlpack::kFlagReadOnly) != 0;
    view = dlpack::read_dltensor_versioned(m);
  } else {
    view = dlpack::read_dltensor(static_cast<dlpack::DLManagedTensor*>(pointer));
  }
  const std::optional<dlpack::BorrowPlan> plan = dlpack::plan_borrow(view);
  if (!plan) return ImportOutcome::NotImportable;
  if (view.device.device_type != dev_type || view.device.device_id != dev_id) {
    raise(PyExc_ValueError,
          fmt::format("DLPack producer advertised device (device_type={}, device_id={}) via "
                      "__dlpack_device__ but the capsule tensor is on (device_type={}, "
                      "device_id={}); refusing import to avoid an unsynchronized device mismatch",
                      dev_type, dev_id, view.device.device_type, view.device.device_id));
    return ImportOutcome::Failed;
  }
  if (read_only) return copy_read_only(*plan, out);
  if (versioned)
    return adopt(capsule, static_cast<dlpack::DLManagedTensorVersioned*>(pointer), *plan,
                 "used_dltensor_versioned", out);
  return adopt(capsule, static_cast<dlpack::DLManagedTensor*>(pointer), *plan, "used_dltensor", out);
}

}  // namespace

ImportOutcome import_dlpack(PyObject* obj, std::optional<session::Tensor>& out) {
  PyRef dlpack, device_method;
  if (optional_attr(obj, "__dlpack__", dlpack) < 0) return ImportOutcome::Failed;
  if (optional_attr(obj, "__dlpack_device__", device_method) < 0) return ImportOutcome::Failed;
  if (!dlpack || !device_method) return ImportOutcome::NotImportable;

  PyRef device = PyRef::steal(PyObject_CallNoArgs(device_method.get()));
  if (!device) return ImportOutcome::Failed;
  long long dev_type = 0, dev_id = 0;
  if (!read_device_pair(device.get(), dev_type, dev_id)) return ImportOutcome::Failed;
  if (!fits_i32(dev_type) || !fits_i32(dev_id)) return ImportOutcome::NotImportable;
  if (dev_type != dlpack::kDeviceCpu && dev_type != dlpack::kDeviceCudaHost)
    return ImportOutcome::NotImportable;

  PyRef capsule = request_capsule(dlpack.get());
  if (!capsule) return ImportOutcome::NotImportable;
  return import_capsule(capsule.get(), dev_type, dev_id, out);
}

bool drop_on_spawned_thread(std::optional<session::Tensor> tensor) {
  bool spawned = true;
  bool panicked = false;
  {
    GilReleased nogil;
    try {
      std::thread dropper([&] {
        try {
          tensor.reset();
        } catch (...) {
          panicked = true;
        }
      });
      dropper.join();
    } catch (const std::system_error&) {
      spawned = false;
    }
  }
  if (!spawned) return raise(PyExc_RuntimeError, "failed to spawn thread"), false;
  if (panicked) return raise(PyExc_RuntimeError, "drop thread panicked"), false;
  return true;
}

}  // namespace dovra::python
