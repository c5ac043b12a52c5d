// Building, reading and releasing DLPack managed tensors.
//
// Export packs a tensor description and an owner into one heap block: a
// private context (shape, strides, owner) followed by the managed tensor the
// consumer sees. The consumer's deleter call frees the block and releases
// the owner, which keeps the exported memory alive until then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dovra-dlpack/dlpack_abi.hpp"

namespace dovra::dlpack {

// Whatever keeps exported memory alive; destroyed by the deleter.
class ExportOwner {
 public:
  virtual ~ExportOwner() = default;
};

// What the export builders need to describe a tensor.
struct ExportDesc {
  void* data = nullptr;
  DLDevice device{kDeviceCpu, 0};
  DLDataType dtype{kCodeFloat, 32, 1};
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;  // empty: compact row-major
  uint64_t byte_offset = 0;
};

// Internal fault when the rank does not fit i32 or the strides do not match
// the shape; the owner is released before the fault leaves.
DLManagedTensor* export_dltensor(std::unique_ptr<ExportOwner> owner, ExportDesc desc);
DLManagedTensorVersioned* export_dltensor_versioned(std::unique_ptr<ExportOwner> owner,
                                                    ExportDesc desc, uint8_t flags);

extern "C" void dltensor_deleter(DLManagedTensor* self) noexcept;
extern "C" void dltensor_versioned_deleter(DLManagedTensorVersioned* self) noexcept;

// Null-safe: nothing happens without a tensor or without a deleter.
void call_dltensor_deleter(DLManagedTensor* t) noexcept;
void call_dltensor_versioned_deleter(DLManagedTensorVersioned* t) noexcept;

// A consumer's normalised reading of a managed tensor; nothing beyond the
// managed tensor itself is dereferenced while reading.
struct DLPackTensorView {
  std::span<const int64_t> shape;
  void* data = nullptr;
  DLDevice device{0, 0};
  std::optional<std::span<const int64_t>> strides;
  uint64_t byte_offset = 0;
  DLDataType dtype{0, 0, 0};
  int32_t ndim = 0;
};

DLPackTensorView read_dltensor(const DLManagedTensor* t);
DLPackTensorView read_dltensor_versioned(const DLManagedTensorVersioned* t);

// Calls an imported tensor's deleter at most once in its life.
template <class Managed>
class DLPackReleaseGuard {
 public:
  explicit DLPackReleaseGuard(Managed* tensor) : tensor_(tensor) {}
  DLPackReleaseGuard(const DLPackReleaseGuard&) = delete;
  DLPackReleaseGuard& operator=(const DLPackReleaseGuard&) = delete;
  ~DLPackReleaseGuard() { release(); }

  void release() noexcept {
    if (consumed_) return;
    consumed_ = true;
    if (tensor_ != nullptr && tensor_->deleter != nullptr) tensor_->deleter(tensor_);
  }
  // Gives up the duty to call the deleter (the caller leaks it on purpose).
  void forget() noexcept { consumed_ = true; }
  bool consumed() const { return consumed_; }
  Managed* tensor() const { return tensor_; }

 private:
  Managed* tensor_;
  bool consumed_ = false;
};

}  // namespace dovra::dlpack
