// Sequence values: ordered, homogeneous lists of tensor elements, each a
// zero-copy view into an allocation shared through SharedTensorBuffer.
// Sequences are immutable; operators build new ones whose elements share
// their inputs' buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dovra-ir/records.hpp"
#include "dovra-session/sequence_error.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::session {

// Byte size of one element for sequence byte operations; none for the
// types without one (Undefined, String, the 4-bit and 2-bit types).
std::optional<uint64_t> sequence_byte_size(ir::DataType dtype);

// The view reaches only bytes inside [0, allocation_bytes).
SequenceResult<void> validate_view_range(std::string_view op, std::span<const uint64_t> shape,
                                         std::span<const int64_t> strides, uint64_t byte_offset, ir::DataType dtype,
                                         uint64_t allocation_bytes);

class SequenceTensor {
 public:
  // Validated against the buffer's length (op "SequenceTensor").
  static SequenceResult<SequenceTensor> create(std::shared_ptr<SharedTensorBuffer> buffer, ir::DataType dtype,
                                               std::vector<uint64_t> shape, ir::TensorLayout layout,
                                               uint64_t byte_offset);

  // The element's bytes in row-major order; device buffers are downloaded.
  SequenceResult<std::vector<uint8_t>> contiguous_bytes() const;
  // The element as a tensor of its own on the process-wide CPU provider.
  SequenceResult<Tensor> to_host_tensor() const;

  const ir::TensorLayout& layout() const { return layout_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  const std::shared_ptr<SharedTensorBuffer>& buffer() const { return buffer_; }
  uint64_t byte_offset() const { return byte_offset_; }
  ir::DataType dtype() const { return dtype_; }
  std::vector<int64_t> strides() const;
  bool is_contiguous() const;

 private:
  SequenceTensor() = default;
  ir::TensorLayout layout_;
  std::vector<uint64_t> shape_;
  std::shared_ptr<SharedTensorBuffer> buffer_;
  uint64_t byte_offset_ = 0;
  ir::DataType dtype_ = ir::DataType::Undefined;
};

struct SequenceValue {
  std::vector<SequenceTensor> elements;
  ir::DataType dtype = ir::DataType::Undefined;

  static SequenceValue empty(ir::DataType dtype) { return {{}, dtype}; }
  size_t length() const { return elements.size(); }
};

}  // namespace dovra::session
