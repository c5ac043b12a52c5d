#include "dovra-session/tensor.hpp"

#include <cstring>

#include <fmt/format.h>

#include "dovra-session/cpu_host.hpp"
#include "dovra-session/sequence_error.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

constexpr uint64_t kAlign = 64;

std::string dtype_name(ir::DataType t) { return std::string(ir::data_type_name(t)); }

}  // namespace

Tensor::Tensor(ProviderRef provider, ep::DeviceBuffer buffer, ir::DataType dtype,
               std::vector<uint64_t> shape, std::unique_ptr<ReleaseGuard> release)
    : buffer_(std::move(buffer)),
      shape_(std::move(shape)),
      provider_(std::move(provider)),
      release_(std::move(release)),
      device_(buffer_->device()),
      dtype_(dtype) {}

Tensor::Tensor(Tensor&& other) noexcept
    : layout_(std::move(other.layout_)),
      buffer_(std::move(other.buffer_)),
      shape_(std::move(other.shape_)),
      provider_(std::move(other.provider_)),
      release_(std::move(other.release_)),
      device_(other.device_),
      dtype_(other.dtype_) {
  other.buffer_.reset();
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this == &other) return *this;
  release_storage();
  layout_ = std::move(other.layout_);
  buffer_ = std::move(other.buffer_);
  other.buffer_.reset();
  shape_ = std::move(other.shape_);
  provider_ = std::move(other.provider_);
  release_ = std::move(other.release_);
  device_ = other.device_;
  dtype_ = other.dtype_;
  return *this;
}

void Tensor::release_storage() noexcept {
  if (buffer_) {
    ep::DeviceBuffer buffer = std::move(*buffer_);
    buffer_.reset();
    // A failed free cannot be reported from a destructor; the buffer's own
    // releaser still gives owned memory back.
    if (provider_) (void)provider_->deallocate(std::move(buffer));
  }
  release_.reset();
}

std::optional<ep::DeviceBuffer> Tensor::take_owned_buffer() {
  if (!buffer_ || release_ || buffer_->ownership() == ep::BufferOwnership::Borrowed) return std::nullopt;
  std::optional<ep::DeviceBuffer> out = std::move(buffer_);
  buffer_.reset();
  return out;
}

Tensor Tensor::adopt(ProviderRef provider, ep::DeviceBuffer buffer, ir::DataType dtype,
                     std::vector<uint64_t> shape, std::unique_ptr<ReleaseGuard> release) {
  return Tensor(std::move(provider), std::move(buffer), dtype, std::move(shape),
                std::move(release));
}

SessionResult<Tensor> Tensor::from_raw_in(ProviderRef provider, ir::DataType dtype,
                                          std::vector<uint64_t> shape,
                                          std::span<const uint8_t> bytes) {
  auto expected = dtype == ir::DataType::Undefined ? std::nullopt
                                                   : ir::checked_storage_bytes(dtype, shape);
  if (!expected)
    return support::err(SessionError{SessionError::ShapeOverflow{"Tensor::from_raw_in", shape}});
  if (bytes.size() != *expected)
    return support::err(SessionError::internal(
        fmt::format("Tensor::from_raw_in: {} bytes for shape {} dtype {}, expected {}",
                    bytes.size(), support::display_list(shape), dtype_name(dtype), *expected)));
  ep::DeviceBuffer buffer = DOVRA_TRY(provider->allocate(std::max<uint64_t>(*expected, 1), kAlign));
  if (auto up = provider->upload_from_host(bytes, buffer); !up) {
    (void)provider->deallocate(std::move(buffer));
    return support::err(SessionError(std::move(up).error()));
  }
  return Tensor(std::move(provider), std::move(buffer), dtype, std::move(shape), nullptr);
}

SessionResult<Tensor> Tensor::from_raw_cpu(ir::DataType dtype, std::vector<uint64_t> shape,
                                           std::span<const uint8_t> bytes) {
  ProviderRef cpu = DOVRA_TRY(global_cpu_provider());
  return from_raw_in(std::move(cpu), dtype, std::move(shape), bytes);
}

SessionResult<Tensor> Tensor::allocate_cpu(ir::DataType dtype, std::vector<uint64_t> shape) {
  auto count = ir::checked_element_count(shape);
  if (!count)
    return support::err(SessionError::internal(fmt::format(
        "Tensor::allocate_cpu: element count overflows for shape {}", support::display_list(shape))));
  auto bytes = dtype == ir::DataType::Undefined ? std::nullopt
                                                : ir::checked_storage_bytes(dtype, shape);
  if (!bytes)
    return support::err(SessionError::internal(
        fmt::format("Tensor::allocate_cpu: byte count overflows for shape {} dtype {}",
                    support::display_list(shape), dtype_name(dtype))));
  ProviderRef cpu = DOVRA_TRY(global_cpu_provider());
  ep::DeviceBuffer buffer = DOVRA_TRY(cpu->allocate(std::max<uint64_t>(*bytes, 1), kAlign));
  return Tensor(std::move(cpu), std::move(buffer), dtype, std::move(shape), nullptr);
}

SessionResult<Tensor> Tensor::from_host_fill(ir::DataType dtype, std::vector<uint64_t> shape,
                                             const HostSourceView& source) {
  auto bytes = dtype == ir::DataType::Undefined ? std::nullopt : ir::checked_storage_bytes(dtype, shape);
  if (!bytes) return support::err(SessionError{SessionError::ShapeOverflow{"Tensor::from_host_fill", shape}});
  // The gather writes exactly the view's element count times its element
  // size; a view that describes other bytes than the tensor's is refused
  // rather than copied short or past either end.
  auto view_count = ir::checked_element_count(source.shape);
  uint64_t view_bytes = 0;
  if (!view_count || __builtin_mul_overflow(*view_count, source.element_size, &view_bytes) || view_bytes != *bytes)
    return support::err(SessionError::internal(fmt::format(
        "Tensor::from_host_fill: source view {} of {}-byte elements does not fill shape {} dtype {} ({} bytes)",
        support::display_list(std::vector<uint64_t>(source.shape.begin(), source.shape.end())),
        source.element_size, support::display_list(shape), dtype_name(dtype), *bytes)));
  if (*bytes != 0)
    DOVRA_TRY(check_view_bytes(source.shape, source.strides, source.byte_offset, source.element_size,
                               source.data.size()));
  Tensor t = DOVRA_TRY(allocate_cpu(dtype, std::move(shape)));
  if (!ep::is_host_visible(t.device_.device_type))
    support::panic(fmt::format("from_host_fill on non-host device {}", support::debug_string(t.device_)));
  if (*bytes != 0)
    gather_strided_bytes(t.buffer().bytes().first(static_cast<size_t>(*bytes)), source.data, source.shape,
                         source.strides, source.byte_offset, source.element_size);
  return t;
}

support::Result<Tensor, SequenceError> Tensor::try_clone() const {
  std::vector<uint64_t> shape = shape_;
  if (dtype_ == ir::DataType::Undefined || !ir::checked_storage_bytes(dtype_, shape))
    return support::err(SequenceError{SequenceError::ShapeOverflow{"Tensor::try_clone", "tensor byte count", shape}});
  auto copy = from_raw_in(provider_, dtype_, std::move(shape), host_bytes());
  if (!copy)
    return support::err(SequenceError{SequenceError::TensorCreation{"Tensor::try_clone", std::move(copy).error()}});
  return std::move(*copy);
}

SharedTensorBuffer::SharedTensorBuffer(ep::DeviceBuffer buffer, ProviderRef provider,
                                       std::unique_ptr<ReleaseGuard> release)
    : buffer_(std::move(buffer)), provider_(std::move(provider)), release_(std::move(release)) {}

std::shared_ptr<SharedTensorBuffer> SharedTensorBuffer::create(ep::DeviceBuffer buffer, ProviderRef provider) {
  return std::shared_ptr<SharedTensorBuffer>(new SharedTensorBuffer(std::move(buffer), std::move(provider), nullptr));
}

std::shared_ptr<SharedTensorBuffer> SharedTensorBuffer::from_tensor(Tensor&& tensor) {
  if (!tensor.buffer_) support::panic("Tensor buffer taken only in Drop");
  ep::DeviceBuffer buffer = std::move(*tensor.buffer_);
  tensor.buffer_.reset();
  return std::shared_ptr<SharedTensorBuffer>(
      new SharedTensorBuffer(std::move(buffer), std::move(tensor.provider_), std::move(tensor.release_)));
}

SharedTensorBuffer::~SharedTensorBuffer() {
  if (buffer_) {
    ep::DeviceBuffer buffer = std::move(*buffer_);
    buffer_.reset();
    if (provider_) (void)provider_->deallocate(std::move(buffer));
  }
  release_.reset();
}

const ep::DeviceBuffer& SharedTensorBuffer::buffer() const {
  if (!buffer_) support::panic("SharedTensorBuffer buffer taken only in Drop");
  return *buffer_;
}

ep::DeviceBuffer SharedTensorBuffer::borrowed_buffer() const {
  const ep::DeviceBuffer& b = buffer();
  return ep::DeviceBuffer::from_borrowed_parts(b.data(), b.device(), b.len(), b.align());
}

std::optional<ep::DeviceBuffer> SharedTensorBuffer::reclaim(std::shared_ptr<SharedTensorBuffer>&& shared) {
  std::shared_ptr<SharedTensorBuffer> held = std::move(shared);
  if (!held || held.use_count() != 1 || held->release_ || !held->buffer_ ||
      held->buffer_->ownership() != ep::BufferOwnership::Owned)
    return std::nullopt;
  std::optional<ep::DeviceBuffer> out = std::move(held->buffer_);
  held->buffer_.reset();
  return out;
}

const ep::DeviceBuffer& Tensor::buffer() const {
  if (!buffer_) support::panic("Tensor buffer taken only in Drop");
  return *buffer_;
}

uint64_t Tensor::element_count() const {
  uint64_t n = 1;
  for (uint64_t d : shape_) n *= d;
  return n;
}

uint64_t Tensor::storage_bytes() const { return ir::storage_bytes(dtype_, element_count()); }

SessionResult<void> Tensor::overwrite_bytes(std::span<const uint8_t> bytes) {
  uint64_t expected = storage_bytes();
  if (bytes.size() != expected)
    return support::err(SessionError::internal(
        fmt::format("Tensor::overwrite_bytes: got {} bytes for shape {} dtype {}, expected {}",
                    bytes.size(), support::display_list(shape_), dtype_name(dtype_), expected)));
  if (!buffer_) support::panic("Tensor buffer taken only in Drop");
  DOVRA_TRY(provider_->upload_from_host(bytes, *buffer_));
  return support::ok;
}

std::span<const uint8_t> Tensor::host_bytes() const {
  const ep::DeviceBuffer& b = buffer();
  if (!ep::is_host_visible(device_.device_type))
    support::panic(fmt::format("host_bytes on non-host device {}", support::debug_string(device_)));
  uint64_t n = storage_bytes();
  if (b.len() == 0) return {};
  return {reinterpret_cast<const uint8_t*>(b.data()), static_cast<size_t>(n)};
}

void* Tensor::data_ptr() const {
  return element_count() == 0 ? nullptr : static_cast<void*>(buffer().data());
}

SessionResult<void> Tensor::synchronize() const {
  DOVRA_TRY(provider_->synchronize());
  return support::ok;
}

SessionResult<Tensor> download_device_output(const ep::ExecutionProvider& device_provider,
                                             const ep::DeviceBuffer& buffer, ir::DataType dtype,
                                             std::vector<uint64_t> shape) {
  Tensor host = DOVRA_TRY(Tensor::allocate_cpu(dtype, std::move(shape)));
  const ep::DeviceBuffer& dst = host.buffer();
  if (buffer.len() != dst.len())
    return support::err(SessionError::internal(fmt::format(
        "device output has {} bytes but its host tensor allocation has {}", buffer.len(), dst.len())));
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(dst.data()), static_cast<size_t>(dst.len()));
  DOVRA_TRY(device_provider.download_to_host(buffer, out));
  return host;
}

}  // namespace dovra::session
