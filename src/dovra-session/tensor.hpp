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

  ir::DataType dtype() const { return dtype_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  const ir::DeviceId& device() const { return device_; }
  const ir::TensorLayout& layout() const { return layout_; }
  const ProviderRef& provider() const { return provider_; }
  const ep::DeviceBuffer& buffer() const;
  uint64_t element_count() const;
  uint64_t storage_bytes() const;

 private:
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

// A host copy of a device output buffer.
SessionResult<Tensor> download_device_output(const ep::ExecutionProvider& device_provider,
                                             const ep::DeviceBuffer& buffer, ir::DataType dtype,
                                             std::vector<uint64_t> shape);

}  // namespace dovra::session
