// Readers and writers the quantisation operators share: floating inputs as
// f32, quantised tensors as integers, floating outputs from f32.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"

namespace dovra::ep_cpu {

// Float32 (borrowed when contiguous), Float16 or BFloat16 as f32; any other
// type is refused naming `op`.
ep::EpResult<F32Input> read_float_input_as_f32(std::string_view op, const ep::TensorView& view);
// Uint8 (zero-extended), Int8 or Int32 (sign-extended) as i64.
ep::EpResult<std::vector<int64_t>> read_quantized_as_i64(std::string_view op,
                                                         const ep::TensorView& view);

// A Uint8, Int8 or Int32 tensor's elements in logical order: the view's own
// memory when contiguous, else a gathered copy.
struct QuantizedInput {
  ir::DataType dtype = ir::DataType::Undefined;
  uint64_t count = 0;
  const uint8_t* bytes = nullptr;
  std::vector<uint8_t> owned;
  template <class T>
  std::span<const T> as() const {
    return {reinterpret_cast<const T*>(bytes), static_cast<size_t>(count)};
  }
};
ep::EpResult<QuantizedInput> read_quantized_input(std::string_view op, const ep::TensorView& view);

// The bytes of a fixed-width input: borrowed when contiguous, else gathered.
struct InputBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  std::vector<uint8_t> owned;
};
ep::EpResult<InputBytes> input_bytes(const ep::TensorView& view);

// An output's bytes: its own memory when contiguous and of the expected
// size, else a list that `finish` writes out (and checks) at the end.
class ByteOutput {
 public:
  ByteOutput(const ep::TensorViewMut& out, uint64_t bytes);
  uint8_t* data() { return direct_ != nullptr ? direct_ : staged_.data(); }
  ep::EpResult<void> finish();

 private:
  const ep::TensorViewMut& out_;
  uint8_t* direct_ = nullptr;
  std::vector<uint8_t> staged_;
};

// Converts f32 results to the output's Float32, Float16 or BFloat16.
ep::EpResult<void> write_float_output(const ep::TensorViewMut& out, std::span<const float> values);

}  // namespace dovra::ep_cpu
