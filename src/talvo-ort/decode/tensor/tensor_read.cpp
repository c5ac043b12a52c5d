// Reading binding tensors: where their memory lives, host copies of their
// elements (with exact widening of half types), borrowed bytes, and the
// greedy argmax over the last row of logits.
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "dovra-support/utf8.hpp"
#include "talvo-ort/decode/tensor/half_bits.hpp"
#include "talvo-ort/decode/tensor/host_memory.hpp"
#include "talvo-ort/decode/tensor/ort_tensor.hpp"

namespace talvo::ort {

namespace {

OrtError device_refusal(const char* label) {
  return OrtError::invalid_argument(
      fmt::format("{} needs to reach this tensor's bytes through a host pointer, but it lives on a device; copy "
                  "it to the host first, or use the device-side helpers",
                  label));
}

OrtResult<void*> mutable_data(OrtValue* value) {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto get_data = DOVRA_TRY(require(table, api::GetTensorMutableData));
  void* data = nullptr;
  DOVRA_TRY(ort_status_to_result(get_data(value, &data)));
  if (data == nullptr) return err(OrtError::null_pointer());
  return data;
}

// `count` elements copied out of `data` (unaligned addresses are fine).
template <class T>
OrtResult<std::vector<T>> copy_elements(OrtValue* value, uint64_t count, const char* what) {
  std::vector<T> out = DOVRA_TRY(host_vector<T>(count, what));
  if (count == 0) return out;
  void* data = DOVRA_TRY(mutable_data(value));
  std::memcpy(out.data(), data, count * sizeof(T));
  return out;
}

OrtError wrong_type(const char* requested, OrtDType actual) {
  return OrtError::invalid_argument(fmt::format("requested {} data from {} tensor", requested, dtype_name(actual)));
}

// First position of the largest non-NaN value (0 when all are NaN).
struct RowMax {
  float best = -std::numeric_limits<float>::infinity();
  uint64_t index = 0;
  bool found = false;
  void scan(const float* row, uint64_t n, uint64_t base) {
    float chunk_best = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (uint64_t i = 0; i < n; ++i)
      if (!std::isnan(row[i]) && (!any || row[i] > chunk_best)) {
        chunk_best = row[i];
        any = true;
      }
    if (!any || (found && !(chunk_best > best))) return;
    for (uint64_t i = 0; i < n; ++i)
      if (row[i] == chunk_best) {
        best = chunk_best;
        index = base + i;
        found = true;
        return;
      }
  }
};

}  // namespace

OrtResult<bool> OrtTensor::memory_location() const {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto get_info = DOVRA_TRY(require(table, api::GetTensorMemoryInfo));
  auto get_device_type = DOVRA_TRY(require(table, api::MemoryInfoGetDeviceType));
  auto get_name = DOVRA_TRY(require(table, api::MemoryInfoGetName));
  const OrtMemoryInfo* info = nullptr;
  DOVRA_TRY(ort_status_to_result(get_info(value_, &info)));
  if (info == nullptr) return err(OrtError::null_pointer());
  OrtMemoryInfoDeviceType device = kMemoryDeviceCpu;
  get_device_type(info, &device);
  if (device != kMemoryDeviceCpu) return false;
  const char* name = nullptr;
  DOVRA_TRY(ort_status_to_result(get_name(info, &name)));
  if (name == nullptr) return err(OrtError::null_pointer());
  std::string text = dovra::support::lossy_utf8(name);
  return text != "DML" && text != "Cuda" && text != "WebGPU_Buffer";
}

OrtResult<int32_t> OrtTensor::device_id() const {
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto get_info = DOVRA_TRY(require(table, api::GetTensorMemoryInfo));
  auto get_id = DOVRA_TRY(require(table, api::MemoryInfoGetId));
  const OrtMemoryInfo* info = nullptr;
  DOVRA_TRY(ort_status_to_result(get_info(value_, &info)));
  if (info == nullptr) return err(OrtError::null_pointer());
  int id = 0;
  DOVRA_TRY(ort_status_to_result(get_id(info, &id)));
  return static_cast<int32_t>(id);
}

OrtResult<void*> OrtTensor::data_ptr() const { return mutable_data(value_); }

OrtResult<void> OrtTensor::host_check(const char* label) const {
  if (const auto* external = std::get_if<backing::ExternalBuffer>(&backing_); external && !external->host_reachable)
    return err(device_refusal(label));
  if (!DOVRA_TRY(memory_location())) return err(device_refusal(label));
  return ok;
}

// The host check, then the type check, then one copy of the elements.
template <class T>
OrtResult<std::vector<T>> OrtTensor::typed_copy(const char* label, OrtDType wanted, const char* requested) const {
  DOVRA_TRY(host_check(label));
  if (dtype_ != wanted) return err(wrong_type(requested, dtype_));
  return copy_elements<T>(value_, element_count(), label);
}

OrtResult<std::vector<float>> OrtTensor::to_vec_f32() const {
  return typed_copy<float>("to_vec_f32", OrtDType::Float32, "f32");
}
OrtResult<std::vector<int64_t>> OrtTensor::to_vec_i64() const {
  return typed_copy<int64_t>("to_vec_i64", OrtDType::Int64, "i64");
}
OrtResult<std::vector<bool>> OrtTensor::to_vec_bool() const {
  std::vector<uint8_t> bytes = DOVRA_TRY(typed_copy<uint8_t>("to_vec_bool", OrtDType::Bool, "Bool"));
  return std::vector<bool>(bytes.begin(), bytes.end());
}
OrtResult<std::vector<uint16_t>> OrtTensor::to_vec_f16_bits() const {
  return typed_copy<uint16_t>("to_vec_f16_bits", OrtDType::Float16, "Float16");
}
OrtResult<std::vector<uint16_t>> OrtTensor::to_vec_bf16_bits() const {
  return typed_copy<uint16_t>("to_vec_bf16_bits", OrtDType::BFloat16, "BFloat16");
}

OrtResult<std::vector<float>> OrtTensor::to_vec_f32_lossy() const {
  DOVRA_TRY(host_check("to_vec_f32_lossy"));
  if (dtype_ == OrtDType::Float32) return to_vec_f32();
  if (dtype_ != OrtDType::Float16 && dtype_ != OrtDType::BFloat16)
    return err(OrtError::invalid_argument(fmt::format("cannot widen {} tensor to f32", dtype_name(dtype_))));
  std::vector<uint16_t> bits = DOVRA_TRY(copy_elements<uint16_t>(value_, element_count(), "a widened copy"));
  std::vector<float> out = DOVRA_TRY(host_vector<float>(bits.size(), "a widened copy"));
  for (size_t i = 0; i < bits.size(); ++i) out[i] = dtype_ == OrtDType::Float16 ? widen_f16(bits[i]) : widen_bf16(bits[i]);
  return out;
}

OrtResult<std::vector<uint8_t>> OrtTensor::to_raw_bytes() const {
  DOVRA_TRY(host_check("to_raw_bytes"));
  return copy_elements<uint8_t>(value_, element_count() * dtype_element_size(dtype_), "a raw byte copy");
}

OrtResult<HostBytes> OrtTensor::host_bytes() const {
  if (!DOVRA_TRY(memory_location()))
    return err(OrtError::invalid_argument("cannot borrow bytes of a device-resident tensor; copy it to host first"));
  uint64_t size = element_count() * dtype_element_size(dtype_);
  static const uint8_t kEmpty = 0;
  if (size == 0) return HostBytes{&kEmpty, 0};
  return HostBytes{static_cast<const uint8_t*>(DOVRA_TRY(mutable_data(value_))), size};
}

OrtResult<uint32_t> OrtTensor::argmax_last_row() const {
  if (shape_.empty() || shape_.back() <= 0)
    return err(OrtError::invalid_argument(
        fmt::format("argmax_last_row requires a positive trailing dim, got shape {}", shape_text(shape_))));
  uint64_t c = static_cast<uint64_t>(shape_.back()), n = element_count();
  if (c > n)
    return err(OrtError::invalid_argument(fmt::format("argmax_last_row row size {} exceeds tensor length {}", c, n)));
  const auto* base = static_cast<const uint8_t*>(DOVRA_TRY(mutable_data(value_)));
  RowMax max;
  constexpr uint64_t kChunk = 4096;
  float buffer[kChunk];
  if (dtype_ == OrtDType::Float32) {
    const uint8_t* row = base + (n - c) * 4;
    for (uint64_t done = 0; done < c; done += kChunk) {
      uint64_t len = std::min(kChunk, c - done);
      std::memcpy(buffer, row + done * 4, len * 4);  // also aligns an unaligned row
      max.scan(buffer, len, done);
    }
  } else if (dtype_ == OrtDType::Float16 || dtype_ == OrtDType::BFloat16) {
    const uint8_t* row = base + (n - c) * 2;
    for (uint64_t done = 0; done < c; done += kChunk) {
      uint64_t len = std::min(kChunk, c - done);
      for (uint64_t i = 0; i < len; ++i) {
        uint16_t bits;
        std::memcpy(&bits, row + (done + i) * 2, 2);
        buffer[i] = dtype_ == OrtDType::Float16 ? widen_f16(bits) : widen_bf16(bits);
      }
      max.scan(buffer, len, done);
    }
  } else {
    return err(OrtError::invalid_argument(fmt::format("argmax_last_row does not support {} logits", dtype_name(dtype_))));
  }
  return static_cast<uint32_t>(max.index);
}

}  // namespace talvo::ort
