#include "dovra-eager/tensor.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::eager {
namespace {

constexpr const char* kBufferTaken = "Tensor buffer taken only in Drop";

ep::EpError failed(std::string message) { return ep::EpError::kernel_failed(std::move(message)); }

// The byte size of dtype and shape. An element count beyond 64 bits is
// refused before any buffer is sized from it; a byte count beyond 64 bits
// and the Undefined type are internal faults of storage_bytes.
EagerResult<uint64_t> sized(const char* who, ir::DataType dtype, const std::vector<uint64_t>& shape) {
  std::optional<uint64_t> count = ir::checked_element_count(shape);
  if (!count)
    return support::err(failed(fmt::format("{}: element count of shape {} dtype {} exceeds 64 bits", who,
                                           support::debug_string(shape), ir::data_type_name(dtype))));
  return ir::storage_bytes(dtype, *count);
}

void check_host(const ep::DeviceBuffer& buffer, const char* who) {
  if (!ep::is_host_visible(buffer.device().device_type))
    support::panic(fmt::format("{} on non-host device {}", who, support::debug_string(buffer.device())));
}

// The provider's buffer, given back when the tensor cannot be assembled.
EagerResult<ep::DeviceBuffer> allocate(const ProviderRef& provider, uint64_t bytes) {
  return DOVRA_TRY(provider->allocate(std::max<uint64_t>(bytes, 1), Tensor::kAlignment));
}

}  // namespace

const ProviderRef& eager_host_provider() {
  static const ProviderRef provider = [] {
    std::shared_ptr<ep::ExecutionProvider> p = ep_cpu::cpu_provider_new();
    (void)p->initialize({});
    return p;
  }();
  return provider;
}

EagerResult<void> write_host(ep::DeviceBuffer& buffer, std::span<const uint8_t> bytes) {
  if (bytes.size() > buffer.len())
    return support::err(
        failed(fmt::format("write_host: source {} bytes exceeds buffer {} bytes", bytes.size(), buffer.len())));
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return support::ok;
}

Tensor::Tensor(ProviderRef provider, ep::DeviceBuffer buffer, ir::DataType dtype, std::vector<uint64_t> shape)
    : buffer_(std::move(buffer)), shape_(std::move(shape)), provider_(std::move(provider)), dtype_(dtype) {
  device_ = buffer_->device();
}

Tensor::Tensor(Tensor&& other) noexcept
    : layout_(std::move(other.layout_)),
      buffer_(std::exchange(other.buffer_, std::nullopt)),
      shape_(std::move(other.shape_)),
      provider_(std::move(other.provider_)),
      device_(other.device_),
      dtype_(other.dtype_) {}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    release();
    layout_ = std::move(other.layout_);
    buffer_ = std::exchange(other.buffer_, std::nullopt);
    shape_ = std::move(other.shape_);
    provider_ = std::move(other.provider_);
    device_ = other.device_;
    dtype_ = other.dtype_;
  }
  return *this;
}

EagerResult<Tensor> Tensor::from_raw_in(ProviderRef provider, ir::DataType dtype, std::vector<uint64_t> shape,
                                        std::span<const uint8_t> bytes) {
  const uint64_t expected = DOVRA_TRY(sized("Tensor::from_raw_in", dtype, shape));
  if (bytes.size() != expected)
    return support::err(failed(fmt::format("Tensor::from_raw_in: {} bytes for shape {} dtype {}, expected {}",
                                           bytes.size(), support::debug_string(shape),
                                           ir::data_type_name(dtype), expected)));
  ep::DeviceBuffer buffer = DOVRA_TRY(allocate(provider, expected));
  check_host(buffer, "write_host");
  if (auto written = write_host(buffer, bytes); !written) {
    (void)provider->deallocate(std::move(buffer));
    return support::err(std::move(written).error());
  }
  return Tensor(std::move(provider), std::move(buffer), dtype, std::move(shape));
}

EagerResult<Tensor> Tensor::from_raw(ir::DataType dtype, std::vector<uint64_t> shape,
                                     std::span<const uint8_t> bytes) {
  return from_raw_in(eager_host_provider(), dtype, std::move(shape), bytes);
}

EagerResult<Tensor> Tensor::zeros_in(ProviderRef provider, ir::DataType dtype, std::vector<uint64_t> shape) {
  const uint64_t bytes = DOVRA_TRY(sized("Tensor::zeros_in", dtype, shape));
  ep::DeviceBuffer buffer = DOVRA_TRY(allocate(provider, bytes));
  check_host(buffer, "zeros_in");
  if (bytes != 0) std::memset(buffer.data(), 0, bytes);
  return Tensor(std::move(provider), std::move(buffer), dtype, std::move(shape));
}

const ep::DeviceBuffer& Tensor::buffer() const {
  if (!buffer_) support::panic(kBufferTaken);
  return *buffer_;
}

uint64_t Tensor::byte_size() const { return ir::storage_bytes(dtype_, ir::element_count(shape_)); }

std::span<const uint8_t> Tensor::host_bytes() const {
  const uint64_t size = byte_size();
  const ep::DeviceBuffer& b = buffer();
  if (!ep::is_host_visible(device_.device_type))
    support::panic(fmt::format("host_bytes on non-host device {}", support::debug_string(device_)));
  if (size > b.len())
    support::panic(fmt::format("host_bytes: {} bytes lie beyond a buffer of {} bytes", size, b.len()));
  static const uint8_t kPlaceholder = 0;
  if (b.len() == 0) return {&kPlaceholder, 0};
  return {reinterpret_cast<const uint8_t*>(b.data()), static_cast<size_t>(size)};
}

const void* Tensor::data_ptr() const { return buffer().data(); }

void* Tensor::data_ptr_mut() { return buffer().data(); }

Tensor::Parts Tensor::into_parts() && {
  if (!buffer_) support::panic(kBufferTaken);
  Parts parts{std::move(provider_), std::move(*buffer_), dtype_, std::move(shape_)};
  buffer_.reset();
  return parts;
}

void Tensor::release() noexcept {
  std::optional<ep::DeviceBuffer> buffer = std::exchange(buffer_, std::nullopt);
  // A refused deallocate cannot be reported from a release; the buffer's
  // own releaser still returns its memory when it is dropped.
  if (buffer && provider_) (void)provider_->deallocate(std::move(*buffer));
  provider_.reset();
}

}  // namespace dovra::eager
