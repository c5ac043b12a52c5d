// OrtTensor: an owned OrtValue with its shape, element type and a record of
// who owns the element memory (the backing).
//
// Host vectors are wrapped without a copy: the value is created over the
// vector's own storage, which the backing keeps unchanged while the tensor
// lives. Views (`Alias`) keep their owner alive through a shared reference.
// Release order: the value, then the shape, then the backing, since the
// value refers to memory the backing owns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "talvo-ort/decode/tensor/dtype.hpp"
#include "talvo-ort/session/io_info.hpp"

namespace talvo::ort {

class OrtAllocatorHandle;
class OrtTensor;
using SharedTensor = std::shared_ptr<OrtTensor>;

namespace backing {
struct OrtOwned {};
struct HostF32 {
  std::vector<float> data;
};
struct HostU16 {
  std::vector<uint16_t> data;
};
struct HostI64 {
  std::vector<int64_t> data;
};
struct HostRaw {
  std::variant<std::vector<uint8_t>, std::vector<uint64_t>> storage;
};
struct Alias {
  SharedTensor owner;
  uint64_t offset = 0;
};
struct ExternalBuffer {
  std::shared_ptr<void> buffer;  // kept alive for the tensor's life
  bool host_reachable = false;
};
}  // namespace backing

using TensorBacking = std::variant<backing::OrtOwned, backing::HostF32, backing::HostU16, backing::HostI64,
                                   backing::HostRaw, backing::Alias, backing::ExternalBuffer>;

// A borrowed byte range of a host tensor.
struct HostBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

class OrtTensor {
 public:
  OrtTensor(OrtTensor&& other) noexcept;
  OrtTensor& operator=(OrtTensor&&) = delete;
  OrtTensor(const OrtTensor&) = delete;
  ~OrtTensor();

  // ---- creation ------------------------------------------------------------
  static OrtResult<OrtTensor> from_vec_f32(std::vector<float> data, const std::vector<int64_t>& shape);
  static OrtResult<OrtTensor> from_vec_i64(std::vector<int64_t> data, const std::vector<int64_t>& shape);
  static OrtResult<OrtTensor> from_vec_f16_bits(std::vector<uint16_t> data, const std::vector<int64_t>& shape);
  static OrtResult<OrtTensor> from_vec_bf16_bits(std::vector<uint16_t> data, const std::vector<int64_t>& shape);
  static OrtResult<OrtTensor> from_f32_slice(const float* data, size_t count, const std::vector<int64_t>& shape);
  static OrtResult<OrtTensor> from_i64_slice(const int64_t* data, size_t count, const std::vector<int64_t>& shape);
  static OrtResult<OrtTensor> from_f32_converted(const float* data, size_t count, const std::vector<int64_t>& shape,
                                                 OrtDType dtype);
  static OrtResult<OrtTensor> from_raw_bytes(std::vector<uint8_t> bytes, const std::vector<int64_t>& shape,
                                             OrtDType dtype);
  static OrtResult<OrtTensor> zeros(const std::vector<int64_t>& shape, OrtDType dtype);
  static OrtResult<OrtTensor> allocate(const std::vector<int64_t>& shape, OrtDType dtype,
                                       OrtAllocatorHandle& allocator);
  static OrtResult<OrtTensor> allocate_cpu(const std::vector<int64_t>& shape, OrtDType dtype);
  // Takes over `value` on success; on failure the caller still owns it.
  static OrtResult<OrtTensor> from_value(OrtValue* value);
  static OrtResult<OrtTensor> alias_of(SharedTensor owner, uint64_t offset, const std::vector<int64_t>& shape);
  static OrtResult<OrtTensor> reshape_shared(SharedTensor owner, const std::vector<int64_t>& shape);
  static OrtResult<OrtTensor> into_shared_view(OrtTensor tensor, const std::vector<int64_t>& shape);
  // A tensor over memory that `buffer` owns (created by the buffer's Part).
  static OrtResult<OrtTensor> over_external_buffer(std::shared_ptr<void> buffer, bool host_reachable, void* data,
                                                   const OrtMemoryInfo* memory_info,
                                                   const std::vector<int64_t>& shape, OrtDType dtype);
  OrtResult<std::optional<OrtTensor>> alias_view() const;

  // ---- accessors -----------------------------------------------------------
  const std::vector<int64_t>& shape() const { return shape_; }
  OrtDType dtype() const { return dtype_; }
  OrtValue* value() const { return value_; }
  const TensorBacking& backing() const { return backing_; }
  uint64_t element_count() const;

  // ---- reading ---------------------------------------------------------------
  OrtResult<std::vector<float>> to_vec_f32() const;
  OrtResult<std::vector<int64_t>> to_vec_i64() const;
  OrtResult<std::vector<bool>> to_vec_bool() const;
  OrtResult<std::vector<uint16_t>> to_vec_f16_bits() const;
  OrtResult<std::vector<uint16_t>> to_vec_bf16_bits() const;
  OrtResult<std::vector<float>> to_vec_f32_lossy() const;
  OrtResult<std::vector<uint8_t>> to_raw_bytes() const;
  OrtResult<HostBytes> host_bytes() const;
  OrtResult<uint32_t> argmax_last_row() const;
  OrtResult<void*> data_ptr() const;
  OrtResult<bool> memory_location() const;  // true: host memory
  OrtResult<int32_t> device_id() const;

  // ---- writing and copies ----------------------------------------------------
  OrtResult<void> fill_i64_range(uint64_t start, uint64_t count, int64_t value);
  OrtResult<void> write_i64_prefix(const std::vector<int64_t>& values);
  OrtResult<void> write_raw_bytes_at(uint64_t element_offset, const uint8_t* bytes, size_t size);
  OrtResult<void> copy_from_host(const OrtTensor& source);
  OrtResult<OrtTensor> clone_with_default_allocator() const;
  OrtResult<OrtTensor> clone_to_owned_host() const;

 private:
  OrtTensor(std::vector<int64_t> shape, TensorBacking backing, OrtValue* value, OrtDType dtype)
      : shape_(std::move(shape)), backing_(std::move(backing)), value_(value), dtype_(dtype) {}
  template <class Backing, class T>
  static OrtResult<OrtTensor> wrap_host_vector(std::vector<T> data, const std::vector<int64_t>& shape,
                                               OrtDType dtype);
  static OrtResult<OrtTensor> over_host_memory(TensorBacking backing, void* data, uint64_t bytes,
                                               const std::vector<int64_t>& shape, OrtDType dtype);
  OrtResult<void> host_check(const char* label) const;
  template <class T>
  OrtResult<std::vector<T>> typed_copy(const char* label, OrtDType wanted, const char* requested) const;
  OrtResult<void*> write_address_i64() const;

  std::vector<int64_t> shape_;
  TensorBacking backing_;
  OrtValue* value_;
  OrtDType dtype_;
};

// Shape checks of every creator: the element count and byte size fit 64 bits.
OrtResult<uint64_t> checked_element_count(const std::vector<int64_t>& shape, OrtDType dtype,
                                          const char* negative_message = nullptr);
uint64_t shape_element_count(const std::vector<int64_t>& shape);
std::string shape_text(const std::vector<int64_t>& shape);

// Copies between tensors this system can reach; device memory is refused.
OrtResult<void> copy_tensor_contents(OrtTensor& destination, const OrtTensor& source);
OrtResult<void> copy_tensor_contents_async(OrtTensor& destination, const OrtTensor& source, int32_t device);
// A host copy of a Float32, Float16 or BFloat16 KV tensor.
OrtResult<OrtTensor> export_kv_tensor(const OrtTensor& tensor);

// The empty KV input of a decode session: batch 1, past length 0.
OrtResult<OrtTensor> empty_kv_input_tensor(const OrtIoInfo& port);

struct StaticCacheLayer {
  OrtIoInfo key_input;
  OrtIoInfo value_input;
  std::string key_output;
  std::string value_output;
};

struct StaticKvEntry {
  std::string input_name;
  std::string output_name;
  SharedTensor tensor;
  SharedTensor alternate;
};

OrtResult<std::vector<StaticKvEntry>> create_static_kv_entries(int64_t batch_size,
                                                               const std::vector<StaticCacheLayer>& layers);

}  // namespace talvo::ort
