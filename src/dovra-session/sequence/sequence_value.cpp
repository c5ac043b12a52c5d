#include "dovra-session/sequence/sequence_value.hpp"

#include <cstring>

#include <fmt/format.h>

#include "dovra-ir/layout.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

using i128 = __int128;

constexpr const char* kSequenceTensorOp = "SequenceTensor";

SequenceError overflow(std::string_view op, std::string context, std::span<const uint64_t> shape) {
  return SequenceError{SequenceError::ShapeOverflow{std::string(op), std::move(context), Shape(shape.begin(), shape.end())}};
}

std::string i128_text(i128 v) {
  if (v >= 0) return std::to_string(static_cast<unsigned long long>(v));
  return "-" + std::to_string(static_cast<unsigned long long>(-v));
}

}  // namespace

std::optional<uint64_t> sequence_byte_size(ir::DataType dtype) {
  if (dtype == ir::DataType::Undefined || dtype == ir::DataType::String) return std::nullopt;
  return view_element_size(dtype);
}

SequenceResult<void> validate_view_range(std::string_view op, std::span<const uint64_t> shape,
                                         std::span<const int64_t> strides, uint64_t byte_offset, ir::DataType dtype,
                                         uint64_t allocation_bytes) {
  if (strides.size() != shape.size())
    return support::err(SequenceError{SequenceError::InvalidSplit{
        std::string(op),
        fmt::format("view rank mismatch: shape has {} dims but strides has {}", shape.size(), strides.size())}});
  auto size = sequence_byte_size(dtype);
  if (!size) return support::err(SequenceError{SequenceError::UnsupportedDtype{std::string(op), dtype}});
  for (uint64_t d : shape)
    if (d == 0) return support::ok;
  i128 lowest = 0, highest = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    i128 reach = 0;
    bool bad = __builtin_mul_overflow(static_cast<i128>(shape[k] - 1), static_cast<i128>(strides[k]), &reach);
    if (strides[k] < 0) {
      if (bad || __builtin_add_overflow(lowest, reach, &lowest)) return support::err(overflow(op, "view minimum offset", shape));
    } else if (bad || __builtin_add_overflow(highest, reach, &highest)) {
      return support::err(overflow(op, "view maximum offset", shape));
    }
  }
  const i128 elem = static_cast<i128>(*size);
  i128 low_byte = 0, high_byte = 0, end = 0;
  if (__builtin_mul_overflow(lowest, elem, &low_byte) ||
      __builtin_add_overflow(low_byte, static_cast<i128>(byte_offset), &low_byte))
    return support::err(overflow(op, "view minimum byte offset", shape));
  if (__builtin_mul_overflow(highest, elem, &high_byte) ||
      __builtin_add_overflow(high_byte, static_cast<i128>(byte_offset), &high_byte))
    return support::err(overflow(op, "view maximum byte offset", shape));
  if (__builtin_add_overflow(high_byte, elem, &end)) return support::err(overflow(op, "view byte range", shape));
  if (low_byte < 0 || end > static_cast<i128>(allocation_bytes))
    return support::err(SequenceError{SequenceError::InvalidSplit{
        std::string(op), fmt::format("view byte range [{}, {}) exceeds backing allocation of {} bytes",
                                     i128_text(low_byte), i128_text(end), allocation_bytes)}});
  return support::ok;
}

SequenceResult<SequenceTensor> SequenceTensor::create(std::shared_ptr<SharedTensorBuffer> buffer, ir::DataType dtype,
                                                      std::vector<uint64_t> shape, ir::TensorLayout layout,
                                                      uint64_t byte_offset) {
  std::vector<int64_t> strides = ir::Layout::effective_strides(layout, shape);
  auto valid = validate_view_range(kSequenceTensorOp, shape, strides, byte_offset, dtype, buffer->buffer().len());
  if (!valid) return support::err(std::move(valid).error());
  SequenceTensor t;
  t.layout_ = std::move(layout);
  t.shape_ = std::move(shape);
  t.buffer_ = std::move(buffer);
  t.byte_offset_ = byte_offset;
  t.dtype_ = dtype;
  return t;
}

std::vector<int64_t> SequenceTensor::strides() const { return ir::Layout::effective_strides(layout_, shape_); }

bool SequenceTensor::is_contiguous() const { return has_contiguous_strides(shape_, strides()); }

SequenceResult<std::vector<uint8_t>> SequenceTensor::contiguous_bytes() const {
  auto size = sequence_byte_size(dtype_);
  if (!size) return support::err(SequenceError{SequenceError::UnsupportedDtype{kSequenceTensorOp, dtype_}});
  const ep::DeviceBuffer& b = buffer_->buffer();
  std::vector<uint8_t> downloaded;
  std::span<const uint8_t> source;
  if (ep::is_host_visible(b.device().device_type)) {
    source = {reinterpret_cast<const uint8_t*>(b.data()), static_cast<size_t>(b.len())};
  } else {
    if (b.len() > static_cast<uint64_t>(INT64_MAX)) return support::err(overflow(kSequenceTensorOp, "device tensor download", shape_));
    downloaded.assign(static_cast<size_t>(b.len()), 0);
    if (auto done = buffer_->provider()->download_to_host(b, downloaded); !done)
      return support::err(SequenceError{SequenceError::TensorCreation{kSequenceTensorOp, SessionError(std::move(done).error())}});
    source = downloaded;
  }
  std::vector<int64_t> strides = this->strides();
  if (has_contiguous_strides(shape_, strides)) {
    auto bytes = ir::checked_storage_bytes(dtype_, shape_);
    if (!bytes) return support::err(overflow(kSequenceTensorOp, "tensor byte count", shape_));
    uint64_t end = 0;
    if (__builtin_add_overflow(byte_offset_, *bytes, &end)) return support::err(overflow(kSequenceTensorOp, "tensor byte range", shape_));
    // The element was validated against this buffer; a shorter source is a
    // broken buffer, reported rather than read past.
    if (end > source.size())
      return support::err(SequenceError{SequenceError::InvalidSplit{
          kSequenceTensorOp, fmt::format("view byte range [{}, {}) exceeds backing allocation of {} bytes", byte_offset_, end,
                           source.size())}});
    return std::vector<uint8_t>(source.begin() + static_cast<ptrdiff_t>(byte_offset_),
                                source.begin() + static_cast<ptrdiff_t>(end));
  }
  auto valid = validate_view_range(kSequenceTensorOp, shape_, strides, byte_offset_, dtype_, source.size());
  if (!valid) return support::err(std::move(valid).error());
  auto count = ir::checked_element_count(shape_);
  if (!count) return support::err(overflow(kSequenceTensorOp, "view element count", shape_));
  uint64_t total = 0;
  if (__builtin_mul_overflow(*count, *size, &total)) return support::err(overflow(kSequenceTensorOp, "view byte count", shape_));
  if (total > static_cast<uint64_t>(INT64_MAX)) return support::err(overflow(kSequenceTensorOp, "strided tensor materialization", shape_));
  std::vector<uint8_t> out(static_cast<size_t>(total), 0);
  gather_strided_bytes(std::as_writable_bytes(std::span(out)), std::as_bytes(source), shape_, strides, byte_offset_,
                       *size);
  return out;
}

SequenceResult<Tensor> SequenceTensor::to_host_tensor() const {
  auto made = [&](std::span<const uint8_t> bytes) -> SequenceResult<Tensor> {
    auto tensor = Tensor::from_raw_cpu(dtype_, shape_, bytes);
    if (!tensor) return support::err(SequenceError{SequenceError::TensorCreation{kSequenceTensorOp, std::move(tensor).error()}});
    return std::move(*tensor);
  };
  const ep::DeviceBuffer& b = buffer_->buffer();
  auto bytes = sequence_byte_size(dtype_) ? ir::checked_storage_bytes(dtype_, shape_) : std::nullopt;
  // A contiguous host element is copied straight from where it lies.
  if (bytes && ep::is_host_visible(b.device().device_type) && is_contiguous() && byte_offset_ <= b.len() &&
      b.len() - byte_offset_ >= *bytes)
    return made({reinterpret_cast<const uint8_t*>(b.data()) + byte_offset_, static_cast<size_t>(*bytes)});
  std::vector<uint8_t> gathered = DOVRA_TRY(contiguous_bytes());
  return made(gathered);
}

}  // namespace dovra::session
