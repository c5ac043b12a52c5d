// Helpers that turn a kernel's input views into flat row-major lists and
// write flat lists back into output views, whatever the element type and
// layout.
//
// Every helper validates the view's layout first and checks counts and
// types before the first byte moves, so a refused call leaves the output
// untouched. Contiguous f32 inputs are borrowed, never copied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

// An input's values as f32: either a slice of the view's own memory or a
// list of its own. Moving keeps the values where they are; not copyable, so
// a borrowed slice is never mistaken for an owned one.
class F32Input {
 public:
  static F32Input borrowed(std::span<const float> values) { return F32Input(values); }
  static F32Input owned(std::vector<float> values) { return F32Input(std::move(values)); }

  F32Input(F32Input&&) = default;
  F32Input& operator=(F32Input&&) = default;
  F32Input(const F32Input&) = delete;
  F32Input& operator=(const F32Input&) = delete;

  std::span<const float> values() const { return values_; }
  size_t size() const { return values_.size(); }
  bool is_borrowed() const { return borrowed_; }

 private:
  explicit F32Input(std::span<const float> values) : values_(values), borrowed_(true) {}
  explicit F32Input(std::vector<float> values)
      : owned_(std::move(values)), values_(owned_), borrowed_(false) {}

  std::vector<float> owned_;
  std::span<const float> values_;
  bool borrowed_ = false;
};

// Where a kernel computes an f32 result: straight in the output's memory
// when it is a contiguous Float32 view of exactly `count` elements that
// shares no byte with any of `inputs`, else in a zero-filled buffer that
// finish() writes through write_output_from_f32 (named `op`).
class F32OutputBuffer {
 public:
  F32OutputBuffer(std::string_view op, const ep::TensorViewMut& out, uint64_t count,
                  std::span<const std::span<const float>> inputs);
  F32OutputBuffer(F32OutputBuffer&&) = default;
  F32OutputBuffer(const F32OutputBuffer&) = delete;
  F32OutputBuffer& operator=(const F32OutputBuffer&) = delete;

  float* data() { return direct_ != nullptr ? direct_ : staging_.data(); }
  std::span<float> values() { return {data(), count_}; }
  ep::EpResult<void> finish() const;

 private:
  std::string_view op_;
  const ep::TensorViewMut* out_;
  float* direct_ = nullptr;
  std::vector<float> staging_;
  uint64_t count_ = 0;
};

// The text of an operator asked to run on an element type it has no
// arithmetic for; `name` is the operator.
std::string unsupported_element_type_text(std::string_view name, ir::DataType dtype);

// Float32 (borrowed when contiguous), Float16, BFloat16 or Float64 as f32.
ep::EpResult<F32Input> kernel_input_as_f32(std::string_view name, const ep::TensorView& view);
// Writes f32 values into a Float32, Float16, BFloat16 or Float64 output.
ep::EpResult<void> write_output_from_f32(std::string_view name, const ep::TensorViewMut& out,
                                         std::span<const float> values);
// A Float32 input as a list of its own.
ep::EpResult<std::vector<float>> read_f32_input(const ep::TensorView& view);
// An Int64 or Int32 (sign-extended) index tensor; empty for no elements.
ep::EpResult<std::vector<int64_t>> read_index_input_i64(const ep::TensorView& view);
// The raw bytes of a fixed-width tensor in logical order.
ep::EpResult<std::vector<uint8_t>> read_input_bytes(const ep::TensorView& view);
ep::EpResult<void> write_f32_output(const ep::TensorViewMut& out, std::span<const float> values);
ep::EpResult<void> write_output_bytes(const ep::TensorViewMut& out, std::span<const uint8_t> bytes);

// One element of Pow on a Float16 base: powf in single precision, the
// exponent narrowed from double first, the result rounded to half.
uint16_t half_pow_element(uint16_t base, double exponent);

}  // namespace dovra::ep_cpu
