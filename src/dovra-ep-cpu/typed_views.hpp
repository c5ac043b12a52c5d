// Typed readers and writers of whole tensors: validate the view, require its
// element type, and move the elements in logical order, whatever the view's
// strides.
//
// Half-precision and bfloat16 elements travel as their 16-bit patterns; Bool
// and Uint8 travel as their stored bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

ep::EpResult<std::vector<float>> expect_f32_view(const ep::TensorView& view);
ep::EpResult<std::vector<uint16_t>> expect_f16_view(const ep::TensorView& view);
ep::EpResult<std::vector<uint16_t>> expect_bf16_view(const ep::TensorView& view);
ep::EpResult<std::vector<double>> expect_f64_view(const ep::TensorView& view);
ep::EpResult<std::vector<int8_t>> expect_i8_view(const ep::TensorView& view);
ep::EpResult<std::vector<int16_t>> expect_i16_view(const ep::TensorView& view);
ep::EpResult<std::vector<uint16_t>> expect_u16_view(const ep::TensorView& view);
ep::EpResult<std::vector<int32_t>> expect_i32_view(const ep::TensorView& view);
ep::EpResult<std::vector<uint32_t>> expect_u32_view(const ep::TensorView& view);
ep::EpResult<std::vector<int64_t>> expect_i64_view(const ep::TensorView& view);
ep::EpResult<std::vector<uint64_t>> expect_u64_view(const ep::TensorView& view);
// `dtype` is Uint8 or Bool: the two one-byte types share this reader.
ep::EpResult<std::vector<uint8_t>> expect_byte_view(const ep::TensorView& view, ir::DataType dtype);

ep::EpResult<void> expect_f32_output(const ep::TensorViewMut& out, std::span<const float> values);
ep::EpResult<void> expect_f16_output(const ep::TensorViewMut& out, std::span<const uint16_t> values);
ep::EpResult<void> expect_bf16_output(const ep::TensorViewMut& out, std::span<const uint16_t> values);
ep::EpResult<void> expect_f64_output(const ep::TensorViewMut& out, std::span<const double> values);
ep::EpResult<void> expect_i8_output(const ep::TensorViewMut& out, std::span<const int8_t> values);
ep::EpResult<void> expect_u8_output(const ep::TensorViewMut& out, std::span<const uint8_t> values);
ep::EpResult<void> expect_i16_output(const ep::TensorViewMut& out, std::span<const int16_t> values);
ep::EpResult<void> expect_u16_output(const ep::TensorViewMut& out, std::span<const uint16_t> values);
ep::EpResult<void> expect_i32_output(const ep::TensorViewMut& out, std::span<const int32_t> values);
ep::EpResult<void> expect_u32_output(const ep::TensorViewMut& out, std::span<const uint32_t> values);
ep::EpResult<void> expect_i64_output(const ep::TensorViewMut& out, std::span<const int64_t> values);
ep::EpResult<void> expect_u64_output(const ep::TensorViewMut& out, std::span<const uint64_t> values);

// Bytes per element of the types with a fixed-width layout; the others
// (Undefined, String and the sub-byte types) are refused.
ep::EpResult<uint64_t> fixed_element_width(ir::DataType dtype);

// The message of a floating operand whose type differs from the others'.
std::string mixed_operand_type_text(std::string_view op, ir::DataType got, ir::DataType expected);
// Refuses an operand whose element type is not `expected` with that message.
ep::EpResult<void> require_operand_type(std::string_view op, const ep::TensorView& view,
                                        ir::DataType expected);

// The checks the typed writers run before the first byte moves: layout,
// element type, and count; answers the output's element count.
ep::EpResult<uint64_t> check_typed_output(const ep::TensorViewMut& out, ir::DataType dtype,
                                          uint64_t produced);
// The same for a typed read; answers the view's element count.
ep::EpResult<uint64_t> check_typed_view(const ep::TensorView& view, ir::DataType dtype);

}  // namespace dovra::ep_cpu
