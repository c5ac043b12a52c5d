// The session's tensor: one device allocation with the provider that made it.
//
// Tensors move between owners without copying their bytes; a deep copy is
// explicit. The provider allocates, fills, reads back and frees the
// allocation; only host-visible allocations are read in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/data_type.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-session/sequence_error.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

using ProviderRef = std::shared_ptr<ep::ExecutionProvider>;

// Keeps foreign memory alive while a borrowed buffer points into it (a
// DLPack capsule's owner, for example); runs once, after the buffer is
// handed back.
class ReleaseGuard {
 public:
  virtual ~ReleaseGuard() = default;
};

class SharedTensorBuffer;

// A strided host view to copy from: `data` is the whole backing allocation,
// strides count elements of `element_size` bytes.
struct HostSourceView {
  std::span<const std::byte> data;
  std::span<const uint64_t> shape;
  std::span<const int64_t> strides;
  uint64_t byte_offset = 0;
  uint64_t element_size = 0;
};

class Tensor {
 public:
  // A copy of `bytes` on `provider`; the length must equal the storage size.
  static SessionResult<Tensor> from_raw_in(ProviderRef provider, ir::DataType dtype,
                                           std::vector<uint64_t> shape,
                                           std::span<const uint8_t> bytes);
  // from_raw_in on the process-wide CPU provider.
  static SessionResult<Tensor> from_raw_cpu(ir::DataType dtype, std::vector<uint64_t> shape,
                                            std::span<const uint8_t> bytes);
  // An uninitialised host tensor on the process-wide CPU provider.
  static SessionResult<Tensor> allocate_cpu(ir::DataType dtype, std::vector<uint64_t> shape);
  // A host tensor holding the view's elements in row-major order. The view
  // must describe exactly the tensor's storage and lie inside its data.
  static SessionResult<Tensor> from_host_fill(ir::DataType dtype, std::vector<uint64_t> shape,
                                              const HostSourceView& source);
  // Adopts a buffer someone already filled (a borrowed import, for example).
  static Tensor adopt(ProviderRef provider, ep::DeviceBuffer buffer, ir::DataType dtype,
                      std::vector<uint64_t> shape, std::unique_ptr<ReleaseGuard> release = {});

  // A moved-from tensor owns nothing, so its destructor returns nothing.
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor() { release_storage(); }

  // Replaces the whole contents in place; the buffer stays the same.
  SessionResult<void> overwrite_bytes(std::span<const uint8_t> bytes);
  // The first storage-size bytes, read in place; host-visible tensors only.
  std::span<const uint8_t> host_bytes() const;
  // Null for a tensor without elements.
  void* data_ptr() const;
  SessionResult<void> synchronize() const;
  // A deep copy of a host tensor on the same provider, without a guard.
  SequenceResult<Tensor> try_clone() const;
  // The buffer itself when the tensor owns it outright (not borrowed, no
  // guard keeping foreign memory alive), leaving the tensor empty; none
  // otherwise, and the tensor stays as it was.
  std::optional<ep::DeviceBuffer> take_owned_buffer();

  ir::DataType dtype() const { return dtype_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  const ir::DeviceId& device() const { return device_; }
  const ir::TensorLayout& layout() const { return layout_; }
  const ProviderRef& provider() const { return provider_; }
  const ep::DeviceBuffer& buffer() const;
  uint64_t element_count() const;
  uint64_t storage_bytes() const;

 private:
  friend class SharedTensorBuffer;
  Tensor(ProviderRef provider, ep::DeviceBuffer buffer, ir::DataType dtype,
         std::vector<uint64_t> shape, std::unique_ptr<ReleaseGuard> release);
  // The buffer goes back to its provider before the guard lets its owner go.
  void release_storage() noexcept;

  ir::TensorLayout layout_;
  std::optional<ep::DeviceBuffer> buffer_;
  std::vector<uint64_t> shape_;
  ProviderRef provider_;
  std::unique_ptr<ReleaseGuard> release_;
  ir::DeviceId device_;
  ir::DataType dtype_ = ir::DataType::Undefined;
};

// One allocation shared by several sequence elements; always held through a
// shared handle, and freed when the last handle goes.
class SharedTensorBuffer {
 public:
  static std::shared_ptr<SharedTensorBuffer> create(ep::DeviceBuffer buffer, ProviderRef provider);
  // Takes over a tensor's allocation together with its release guard, so
  // borrowed foreign memory stays alive as long as the shared buffer.
  static std::shared_ptr<SharedTensorBuffer> from_tensor(Tensor&& tensor);

  SharedTensorBuffer(const SharedTensorBuffer&) = delete;
  SharedTensorBuffer& operator=(const SharedTensorBuffer&) = delete;
  ~SharedTensorBuffer();

  // A buffer over the same memory that never frees anything.
  ep::DeviceBuffer borrowed_buffer() const;
  // The allocation itself when `shared` was its last handle and it holds an
  // owned buffer with nothing else to keep alive; otherwise the handle is
  // dropped and nothing comes back.
  static std::optional<ep::DeviceBuffer> reclaim(std::shared_ptr<SharedTensorBuffer>&& shared);
  const ep::DeviceBuffer& buffer() const;
  const ProviderRef& provider() const { return provider_; }

 private:
  SharedTensorBuffer(ep::DeviceBuffer buffer, ProviderRef provider, std::unique_ptr<ReleaseGuard> release);

  std::optional<ep::DeviceBuffer> buffer_;
  ProviderRef provider_;
  std::unique_ptr<ReleaseGuard> release_;
};

// A host copy of a device output buffer.
SessionResult<Tensor> download_device_output(const ep::ExecutionProvider& device_provider,
                                             const ep::DeviceBuffer& buffer, ir::DataType dtype,
                                             std::vector<uint64_t> shape);

}  // namespace dovra::session
