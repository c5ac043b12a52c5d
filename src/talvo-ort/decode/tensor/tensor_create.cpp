// Creating binding tensors: host vectors wrapped without a copy, raw bytes,
// zeros, allocator-backed tensors, and values ONNX Runtime returned.
#include <cstring>

#include <fmt/format.h>

#include "dovra-support/saturating.hpp"

#include "talvo-ort/allocator.hpp"
#include "talvo-ort/decode/tensor/half_bits.hpp"
#include "talvo-ort/decode/tensor/host_memory.hpp"
#include "talvo-ort/decode/tensor/ort_tensor.hpp"

namespace talvo::ort {

std::string shape_text(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

uint64_t shape_element_count(const std::vector<int64_t>& shape) {
  uint64_t count = 1;
  for (int64_t d : shape) count *= static_cast<uint64_t>(d < 0 ? 0 : d);
  return count;
}

OrtResult<uint64_t> checked_element_count(const std::vector<int64_t>& shape, OrtDType dtype,
                                          const char* negative_message) {
  uint64_t count = 1;
  for (int64_t d : shape) {
    if (d < 0)
      return err(OrtError::invalid_argument(
          fmt::format("{} {}", negative_message ? negative_message : "tensor shape contains negative dimension:",
                      shape_text(shape))));
    std::optional<uint64_t> next = dovra::support::checked_mul(count, static_cast<uint64_t>(d));
    if (!next) return err(OrtError::invalid_argument(fmt::format("tensor shape too large: {}", shape_text(shape))));
    count = *next;
  }
  if (!dovra::support::checked_mul(count, dtype_element_size(dtype)))
    return err(OrtError::invalid_argument(fmt::format("tensor shape too large: {}", shape_text(shape))));
  return count;
}

OrtTensor::OrtTensor(OrtTensor&& other) noexcept
    : shape_(std::move(other.shape_)), backing_(std::move(other.backing_)),
      value_(std::exchange(other.value_, nullptr)), dtype_(other.dtype_) {}

OrtTensor::~OrtTensor() {
  release_with(api::ReleaseValue, std::exchange(value_, nullptr));
  std::vector<int64_t>().swap(shape_);
  backing_.emplace<backing::OrtOwned>();
}

uint64_t OrtTensor::element_count() const { return shape_element_count(shape_); }

OrtResult<OrtTensor> OrtTensor::over_host_memory(TensorBacking backing, void* data, uint64_t bytes,
                                                 const std::vector<int64_t>& shape, OrtDType dtype) {
  OrtMemoryInfoHandle info = DOVRA_TRY(create_cpu_memory_info());
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto create = DOVRA_TRY(require(table, api::CreateTensorWithDataAsOrtValue));
  OrtValue* value = nullptr;
  DOVRA_TRY(ort_status_to_result(
      create(info.get(), data, bytes, shape.data(), shape.size(), dtype_onnx_type(dtype), &value)));
  if (value == nullptr) return err(OrtError::null_pointer());
  return OrtTensor(shape, std::move(backing), value, dtype);
}

template <class Backing, class T>
OrtResult<OrtTensor> OrtTensor::wrap_host_vector(std::vector<T> data, const std::vector<int64_t>& shape,
                                                 OrtDType dtype) {
  uint64_t count = DOVRA_TRY(checked_element_count(shape, dtype));
  if (data.size() != count)
    return err(OrtError::invalid_argument(fmt::format("data length {} doesn't match shape {} (expected {})",
                                                      data.size(), shape_text(shape), count)));
  if (data.empty()) data.reserve(1);  // a real address even for an empty tensor
  Backing b{std::move(data)};
  void* ptr = b.data.data();
  uint64_t bytes = b.data.size() * sizeof(T);
  return over_host_memory(std::move(b), ptr, bytes, shape, dtype);
}

OrtResult<OrtTensor> OrtTensor::from_vec_f32(std::vector<float> data, const std::vector<int64_t>& shape) {
  return wrap_host_vector<backing::HostF32>(std::move(data), shape, OrtDType::Float32);
}
OrtResult<OrtTensor> OrtTensor::from_vec_i64(std::vector<int64_t> data, const std::vector<int64_t>& shape) {
  return wrap_host_vector<backing::HostI64>(std::move(data), shape, OrtDType::Int64);
}
OrtResult<OrtTensor> OrtTensor::from_vec_f16_bits(std::vector<uint16_t> data, const std::vector<int64_t>& shape) {
  return wrap_host_vector<backing::HostU16>(std::move(data), shape, OrtDType::Float16);
}
OrtResult<OrtTensor> OrtTensor::from_vec_bf16_bits(std::vector<uint16_t> data, const std::vector<int64_t>& shape) {
  return wrap_host_vector<backing::HostU16>(std::move(data), shape, OrtDType::BFloat16);
}

OrtResult<OrtTensor> OrtTensor::from_f32_slice(const float* data, size_t count, const std::vector<int64_t>& shape) {
  return from_vec_f32(DOVRA_TRY(host_copy(data, count, "a Float32 tensor")), shape);
}
OrtResult<OrtTensor> OrtTensor::from_i64_slice(const int64_t* data, size_t count, const std::vector<int64_t>& shape) {
  return from_vec_i64(DOVRA_TRY(host_copy(data, count, "an Int64 tensor")), shape);
}

OrtResult<OrtTensor> OrtTensor::from_f32_converted(const float* data, size_t count,
                                                   const std::vector<int64_t>& shape, OrtDType dtype) {
  if (dtype == OrtDType::Float32) return from_f32_slice(data, count, shape);
  if (dtype != OrtDType::Float16 && dtype != OrtDType::BFloat16)
    return err(OrtError::invalid_argument(fmt::format("cannot build a {} tensor from f32 data", dtype_name(dtype))));
  std::vector<uint16_t> bits = DOVRA_TRY(host_vector<uint16_t>(count, "a 16-bit tensor"));
  for (size_t i = 0; i < count; ++i) bits[i] = dtype == OrtDType::Float16 ? narrow_f16(data[i]) : narrow_bf16(data[i]);
  return dtype == OrtDType::Float16 ? from_vec_f16_bits(std::move(bits), shape)
                                    : from_vec_bf16_bits(std::move(bits), shape);
}

OrtResult<OrtTensor> OrtTensor::from_raw_bytes(std::vector<uint8_t> bytes, const std::vector<int64_t>& shape,
                                               OrtDType dtype) {
  uint64_t count = DOVRA_TRY(checked_element_count(shape, dtype));
  uint64_t expected = count * dtype_element_size(dtype);
  if (bytes.size() != expected)
    return err(OrtError::invalid_argument(
        fmt::format("raw tensor byte length {} does not match a {} tensor of shape {} (expected {} bytes)",
                    bytes.size(), dtype_name(dtype), shape_text(shape), expected)));
  if (expected > 0 && reinterpret_cast<uintptr_t>(bytes.data()) % 8 == 0) {
    backing::HostRaw b{std::move(bytes)};
    void* ptr = std::get<0>(b.storage).data();
    return over_host_memory(std::move(b), ptr, expected, shape, dtype);
  }
  std::vector<uint64_t> words = DOVRA_TRY(host_vector<uint64_t>(expected == 0 ? 1 : (expected + 7) / 8, "a tensor"));
  if (expected > 0) std::memcpy(words.data(), bytes.data(), expected);
  std::vector<uint8_t>().swap(bytes);
  backing::HostRaw b{std::move(words)};
  void* ptr = std::get<1>(b.storage).data();
  return over_host_memory(std::move(b), ptr, expected, shape, dtype);
}

OrtResult<OrtTensor> OrtTensor::zeros(const std::vector<int64_t>& shape, OrtDType dtype) {
  uint64_t count = DOVRA_TRY(checked_element_count(shape, dtype, "cannot allocate tensor with dynamic shape"));
  std::string what = fmt::format("a {} tensor of shape {}", dtype_name(dtype), shape_text(shape));
  switch (dtype) {
    case OrtDType::Float32: return from_vec_f32(DOVRA_TRY(host_vector<float>(count, what)), shape);
    case OrtDType::Float16: return from_vec_f16_bits(DOVRA_TRY(host_vector<uint16_t>(count, what)), shape);
    case OrtDType::BFloat16: return from_vec_bf16_bits(DOVRA_TRY(host_vector<uint16_t>(count, what)), shape);
    default:
      return from_raw_bytes(DOVRA_TRY(host_vector<uint8_t>(count * dtype_element_size(dtype), what)), shape, dtype);
  }
}

OrtResult<OrtTensor> OrtTensor::allocate(const std::vector<int64_t>& shape, OrtDType dtype,
                                         OrtAllocatorHandle& allocator) {
  DOVRA_TRY(checked_element_count(shape, dtype));
  ThreadAccess access = DOVRA_TRY(allocator.guard().enter("allocate tensor"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto create = DOVRA_TRY(require(table, api::CreateTensorAsOrtValue));
  OrtValue* value = nullptr;
  DOVRA_TRY(ort_status_to_result(
      create(allocator.get(), shape.data(), shape.size(), dtype_onnx_type(dtype), &value)));
  if (value == nullptr) return err(OrtError::null_pointer());
  return OrtTensor(shape, backing::OrtOwned{}, value, dtype);
}

OrtResult<OrtTensor> OrtTensor::allocate_cpu(const std::vector<int64_t>& shape, OrtDType dtype) {
  AllocatorBox allocator = DOVRA_TRY(default_cpu_allocator());
  return allocate(shape, dtype, *allocator);
}

OrtResult<OrtTensor> OrtTensor::from_value(OrtValue* value) {
  if (value == nullptr) return err(OrtError::null_pointer());
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto type_and_shape = DOVRA_TRY(require(table, api::GetTensorTypeAndShape));
  auto element_type = DOVRA_TRY(require(table, api::GetTensorElementType));
  auto dims_count = DOVRA_TRY(require(table, api::GetDimensionsCount));
  auto dims = DOVRA_TRY(require(table, api::GetDimensions));
  auto release_info = DOVRA_TRY(require(table, api::ReleaseTensorTypeAndShapeInfo));
  OrtTensorTypeAndShapeInfo* info = nullptr;
  DOVRA_TRY(ort_status_to_result(type_and_shape(value, &info)));
  if (info == nullptr) return err(OrtError::null_pointer());
  auto read = [&]() -> OrtResult<OrtTensor> {
    OnnxElementType onnx = 0;
    DOVRA_TRY(ort_status_to_result(element_type(info, &onnx)));
    OrtDType dtype = DOVRA_TRY(dtype_from_onnx(onnx));
    size_t rank = 0;
    DOVRA_TRY(ort_status_to_result(dims_count(info, &rank)));
    std::vector<int64_t> shape(rank, 0);
    DOVRA_TRY(ort_status_to_result(dims(info, shape.data(), rank)));
    return OrtTensor(std::move(shape), backing::OrtOwned{}, value, dtype);
  };
  auto result = read();
  release_info(info);
  return result;
}

}  // namespace talvo::ort
