// The eager host tensor: one provider allocation on a host-accessible device,
// dense and row-major, 64-byte aligned.
//
// Every input and output of an eager call is one. The tensor keeps its
// provider alive and hands the buffer back to it when it goes; it is moved,
// never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dovra-eager/eager_error.hpp"
#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/data_type.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::eager {

using ProviderRef = std::shared_ptr<ep::ExecutionProvider>;

// The process-wide CPU provider that tensors made from caller bytes live
// on; created once, on first use. Its own initialisation failure is ignored:
// allocation does not depend on the decode settings it would apply.
const ProviderRef& eager_host_provider();

// Copies `bytes` to the start of `buffer`; a span longer than the buffer is
// refused.
EagerResult<void> write_host(ep::DeviceBuffer& buffer, std::span<const uint8_t> bytes);

class Tensor {
 public:
  static constexpr uint64_t kAlignment = 64;

  // A copy of `bytes` (exactly the storage size of dtype and shape) in a new
  // buffer of `provider`.
  static EagerResult<Tensor> from_raw_in(ProviderRef provider, ir::DataType dtype, std::vector<uint64_t> shape,
                                         std::span<const uint8_t> bytes);
  // from_raw_in on the eager host provider.
  static EagerResult<Tensor> from_raw(ir::DataType dtype, std::vector<uint64_t> shape,
                                      std::span<const uint8_t> bytes);
  // A zero-filled tensor on `provider`.
  static EagerResult<Tensor> zeros_in(ProviderRef provider, ir::DataType dtype, std::vector<uint64_t> shape);

  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ~Tensor() { release(); }

  // Exactly the storage-size bytes, lent in place.
  std::span<const uint8_t> host_bytes() const;
  const void* data_ptr() const;
  void* data_ptr_mut();

  ir::DataType dtype() const { return dtype_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  const ir::DeviceId& device() const { return device_; }
  const ir::TensorLayout& layout() const { return layout_; }
  const ProviderRef& provider() const { return provider_; }
  const ep::DeviceBuffer& buffer() const;
  // Bytes that dtype and shape occupy (sub-byte types packed).
  uint64_t byte_size() const;

  // Hands the allocation over to another owner (the Python module wraps it
  // without copying); the tensor is left empty and releases nothing.
  struct Parts {
    ProviderRef provider;
    ep::DeviceBuffer buffer;
    ir::DataType dtype;
    std::vector<uint64_t> shape;
  };
  Parts into_parts() &&;

 private:
  Tensor(ProviderRef provider, ep::DeviceBuffer buffer, ir::DataType dtype, std::vector<uint64_t> shape);
  void release() noexcept;

  ir::TensorLayout layout_;
  std::optional<ep::DeviceBuffer> buffer_;
  std::vector<uint64_t> shape_;
  ProviderRef provider_;
  ir::DeviceId device_;
  ir::DataType dtype_ = ir::DataType::Undefined;
};

}  // namespace dovra::eager
