// Typed readers and writers of whole tensors: validate the view, require its
// element type, and move the elements in logical order.
//
// Half-precision and bfloat16 elements travel as their 16-bit patterns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

ep::EpResult<std::vector<float>> expect_f32_view(const ep::TensorView& view);
ep::EpResult<std::vector<uint16_t>> expect_f16_view(const ep::TensorView& view);
ep::EpResult<std::vector<uint16_t>> expect_bf16_view(const ep::TensorView& view);
ep::EpResult<std::vector<double>> expect_f64_view(const ep::TensorView& view);

ep::EpResult<void> expect_f32_output(const ep::TensorViewMut& out, std::span<const float> values);
ep::EpResult<void> expect_f16_output(const ep::TensorViewMut& out, std::span<const uint16_t> values);
ep::EpResult<void> expect_bf16_output(const ep::TensorViewMut& out, std::span<const uint16_t> values);
ep::EpResult<void> expect_f64_output(const ep::TensorViewMut& out, std::span<const double> values);

// The checks the typed writers run before the first byte moves: layout,
// element type, and count; answers the output's element count.
ep::EpResult<uint64_t> check_typed_output(const ep::TensorViewMut& out, ir::DataType dtype,
                                          uint64_t produced);
// The same for a typed read; answers the view's element count.
ep::EpResult<uint64_t> check_typed_view(const ep::TensorView& view, ir::DataType dtype);

}  // namespace dovra::ep_cpu
