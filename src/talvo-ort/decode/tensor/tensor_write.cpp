// Writing binding tensors in place, copying between them, and copies into
// new tensors. Every check, the write address included, precedes the first
// store, so a failing writer has written nothing.
#include <cstring>

#include <fmt/format.h>

#include "dovra-support/saturating.hpp"

#include "talvo-ort/allocator.hpp"
#include "talvo-ort/decode/tensor/ort_tensor.hpp"

namespace talvo::ort {

namespace {

bool identical(const OrtTensor& a, const OrtTensor& b) { return a.dtype() == b.dtype() && a.shape() == b.shape(); }

std::string pair_text(const char* frame, const OrtTensor& d, const OrtTensor& s) {
  return fmt::format("{} requires identical tensors, destination {} {}, source {} {}", frame, dtype_name(d.dtype()),
                     shape_text(d.shape()), dtype_name(s.dtype()), shape_text(s.shape()));
}

}  // namespace

OrtResult<void*> OrtTensor::write_address_i64() const {
  void* data = DOVRA_TRY(data_ptr());
  if (reinterpret_cast<uintptr_t>(data) % 8 != 0)
    return err(OrtError::invalid_argument(fmt::format(
        "tensor data pointer {:#x} is not aligned to {} bytes as {} elements require, so it cannot be written in place",
        reinterpret_cast<uintptr_t>(data), 8, "Int64")));
  return data;
}

OrtResult<void> OrtTensor::fill_i64_range(uint64_t start, uint64_t count, int64_t value) {
  DOVRA_TRY(host_check("fill_i64_range"));
  if (dtype_ != OrtDType::Int64)
    return err(OrtError::invalid_argument(
        fmt::format("fill_i64_range requires an Int64 tensor, got {}", dtype_name(dtype_))));
  std::optional<uint64_t> sum = dovra::support::checked_add(start, count);
  if (!sum) return err(OrtError::invalid_argument("fill_i64_range range overflows usize"));
  uint64_t end = *sum;
  if (end > element_count())
    return err(OrtError::invalid_argument(
        fmt::format("fill_i64_range end {} exceeds tensor capacity {}", end, element_count())));
  if (count == 0) return ok;
  auto* data = static_cast<int64_t*>(DOVRA_TRY(write_address_i64()));
  std::fill(data + start, data + end, value);
  return ok;
}

OrtResult<void> OrtTensor::write_i64_prefix(const std::vector<int64_t>& values) {
  DOVRA_TRY(host_check("write_i64_prefix"));
  if (dtype_ != OrtDType::Int64)
    return err(OrtError::invalid_argument(
        fmt::format("write_i64_prefix requires an Int64 tensor, got {}", dtype_name(dtype_))));
  if (values.size() > element_count())
    return err(OrtError::invalid_argument(
        fmt::format("write_i64_prefix length {} exceeds tensor capacity {}", values.size(), element_count())));
  if (values.empty()) return ok;
  auto* data = static_cast<int64_t*>(DOVRA_TRY(write_address_i64()));
  std::copy(values.begin(), values.end(), data);
  return ok;
}

OrtResult<void> OrtTensor::write_raw_bytes_at(uint64_t element_offset, const uint8_t* bytes, size_t size) {
  DOVRA_TRY(host_check("write_raw_bytes_at"));
  size_t element = dtype_element_size(dtype_);
  if (size % element != 0)
    return err(OrtError::invalid_argument(
        fmt::format("write_raw_bytes_at got {} bytes, which is not a whole number of {} elements ({} bytes each)",
                    size, dtype_name(dtype_), element)));
  std::optional<uint64_t> sum = dovra::support::checked_add(element_offset, size / element);
  if (!sum) return err(OrtError::invalid_argument("write_raw_bytes_at range overflows usize"));
  uint64_t end = *sum;
  if (end > element_count())
    return err(OrtError::invalid_argument(
        fmt::format("write_raw_bytes_at would write elements {}..{} of a tensor with {} elements (shape {})",
                    element_offset, end, element_count(), shape_text(shape_))));
  if (size == 0) return ok;
  auto* data = static_cast<uint8_t*>(DOVRA_TRY(data_ptr()));
  std::memcpy(data + element_offset * element, bytes, size);
  return ok;
}

OrtResult<void> OrtTensor::copy_from_host(const OrtTensor& source) {
  DOVRA_TRY(host_check("copy_from_host destination"));
  DOVRA_TRY(source.host_check("copy_from_host source"));
  if (!identical(*this, source)) return err(OrtError::invalid_argument(pair_text("copy_from_host", *this, source)));
  std::optional<uint64_t> bytes = dovra::support::checked_mul(element_count(), dtype_element_size(dtype_));
  if (!bytes) return err(OrtError::invalid_argument("copy_from_host tensor byte size overflows"));
  void* to = DOVRA_TRY(data_ptr());
  void* from = DOVRA_TRY(source.data_ptr());
  if (*bytes > 0) std::memcpy(to, from, *bytes);
  return ok;
}

OrtResult<void> copy_tensor_contents(OrtTensor& destination, const OrtTensor& source) {
  if (!identical(destination, source))
    return err(OrtError::invalid_argument(pair_text("CUDA tensor copy", destination, source)));
  bool destination_host = DOVRA_TRY(destination.memory_location());
  bool source_host = DOVRA_TRY(source.memory_location());
  if (destination_host && source_host) return destination.copy_from_host(source);
  return err(OrtError::invalid_argument("tensor copy involves CUDA memory but this build has no CUDA support"));
}

OrtResult<void> copy_tensor_contents_async(OrtTensor& destination, const OrtTensor& source, int32_t) {
  if (!identical(destination, source))
    return err(OrtError::invalid_argument(pair_text("asynchronous CUDA tensor copy", destination, source)));
  const char* host_refusal = "asynchronous CUDA tensor copy requires device-resident tensors";
  if (DOVRA_TRY(destination.memory_location())) return err(OrtError::invalid_argument(host_refusal));
  if (DOVRA_TRY(source.memory_location())) return err(OrtError::invalid_argument(host_refusal));
  return err(OrtError::invalid_argument(
      "asynchronous CUDA copy requires CUDA support, which this build does not have"));
}

OrtResult<OrtTensor> OrtTensor::clone_with_default_allocator() const {
  AllocatorBox allocator = DOVRA_TRY(default_cpu_allocator());
  OrtTensor copy = DOVRA_TRY(allocate(shape_, dtype_, *allocator));
  DOVRA_TRY(copy_tensor_contents(copy, *this));
  return copy;
}

OrtResult<OrtTensor> OrtTensor::clone_to_owned_host() const {
  switch (dtype_) {
    case OrtDType::Float32: return from_vec_f32(DOVRA_TRY(to_vec_f32()), shape_);
    case OrtDType::Float16: return from_vec_f16_bits(DOVRA_TRY(to_vec_f16_bits()), shape_);
    case OrtDType::BFloat16: return from_vec_bf16_bits(DOVRA_TRY(to_vec_bf16_bits()), shape_);
    case OrtDType::Int64: return from_vec_i64(DOVRA_TRY(to_vec_i64()), shape_);
    default: {
      HostBytes bytes = DOVRA_TRY(host_bytes());
      return from_raw_bytes(std::vector<uint8_t>(bytes.data, bytes.data + bytes.size), shape_, dtype_);
    }
  }
}

OrtResult<OrtTensor> export_kv_tensor(const OrtTensor& tensor) {
  switch (tensor.dtype()) {
    case OrtDType::Float32: return OrtTensor::from_vec_f32(DOVRA_TRY(tensor.to_vec_f32()), tensor.shape());
    case OrtDType::Float16: return OrtTensor::from_vec_f16_bits(DOVRA_TRY(tensor.to_vec_f16_bits()), tensor.shape());
    case OrtDType::BFloat16:
      return OrtTensor::from_vec_bf16_bits(DOVRA_TRY(tensor.to_vec_bf16_bits()), tensor.shape());
    default:
      return err(OrtError::invalid_argument(
          fmt::format("cannot export/clone KV tensor with dtype {}", dtype_name(tensor.dtype()))));
  }
}

}  // namespace talvo::ort
