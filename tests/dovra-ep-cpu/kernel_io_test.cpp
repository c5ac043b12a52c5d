#include "dovra-ep-cpu/kernel_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-support/cpu_features.hpp"
#include "testing/fault.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using ep::TensorView;
using ep::TensorViewMut;

template <class T>
TensorView in_view(DT dtype, const std::vector<T>& data, const std::vector<uint64_t>& dims,
                   const std::vector<int64_t>& strides, uint64_t byte_offset = 0) {
  return TensorView::over(dtype, dims, strides, data.data(), data.size() * sizeof(T), byte_offset);
}

template <class T>
TensorViewMut out_view(DT dtype, std::vector<T>& data, const std::vector<uint64_t>& dims,
                       const std::vector<int64_t>& strides) {
  return TensorViewMut::over(dtype, dims, strides, data.data(), data.size() * sizeof(T));
}

template <class R>
std::string error_text(const R& r) {
  return r.is_err() ? r.error().display() : "<ok>";
}

// Runs the body once per ISA tier the machine has, so the bulk SIMD paths
// and the scalar ones meet the same expectations.
template <class F>
void for_each_tier(F&& body) {
  for (auto tier : {support::IsaTier::Scalar, support::IsaTier::Avx2}) {
    if (tier > support::detected_isa_tier()) continue;
    support::set_isa_cap_for_testing(tier);
    body();
  }
  support::clear_isa_cap_for_testing();
}

const std::vector<uint64_t> d32{3, 2};
const std::vector<int64_t> s_row{2, 1}, s_transposed{1, 3};

TEST(KernelInputAsF32, ContiguousFloat32IsBorrowed) {
  std::vector<float> data{1, 2, 3, 4, 5, 6};
  auto in = kernel_input_as_f32("Relu", in_view(DT::Float32, data, d32, s_row)).value();
  EXPECT_TRUE(in.is_borrowed());
  EXPECT_EQ(in.values().data(), data.data());
  EXPECT_EQ(in.size(), 6u);
  const std::vector<uint64_t> empty_dims{0, 4};
  const std::vector<int64_t> empty_strides{4, 1};
  auto none = kernel_input_as_f32("Relu", in_view(DT::Float32, data, empty_dims, empty_strides)).value();
  EXPECT_TRUE(none.is_borrowed());
  EXPECT_EQ(none.size(), 0u);
}

TEST(KernelInputAsF32, EveryFloatTypeInLogicalOrder) {
  // Storage holds the transpose of [[0,1],[2,3],[4,5]].
  const std::vector<float> want{0, 1, 2, 3, 4, 5};
  std::vector<float> f32{0, 2, 4, 1, 3, 5};
  std::vector<double> f64(f32.begin(), f32.end());
  std::vector<uint16_t> f16, bf16;
  for (float v : f32) {
    f16.push_back(f32_to_f16_value(v));
    bf16.push_back(f32_to_bf16_value(v));
  }
  for_each_tier([&] {
    const TensorView views[] = {in_view(DT::Float32, f32, d32, s_transposed),
                                in_view(DT::Float64, f64, d32, s_transposed),
                                in_view(DT::Float16, f16, d32, s_transposed),
                                in_view(DT::BFloat16, bf16, d32, s_transposed)};
    for (const TensorView& v : views) {
      auto in = kernel_input_as_f32("Op", v).value();
      EXPECT_FALSE(in.is_borrowed());
      EXPECT_EQ(std::vector<float>(in.values().begin(), in.values().end()), want)
          << ir::data_type_name(v.dtype);
    }
    // Contiguous 16-bit inputs go through the bulk conversion.
    auto bulk = kernel_input_as_f32("Op", in_view(DT::Float16, f16, {6}, {1})).value();
    EXPECT_EQ(std::vector<float>(bulk.values().begin(), bulk.values().end()), f32);
  });
}

TEST(KernelInputAsF32, UnsupportedTypeNamesTheOperatorAndType) {
  std::vector<int64_t> data{1, 2};
  auto r = kernel_input_as_f32("Softmax", in_view(DT::Int64, data, {2}, {1}));
  EXPECT_EQ(error_text(r),
            "kernel execution failed: Softmax: unsupported element type Int64 (WHAT: this CPU "
            "kernel was asked to run Softmax on a Int64 tensor). WHY: ONNX does not define "
            "Softmax for Int64, or arithmetic on it is not implemented by this execution provider. "
            "HOW: insert a `Cast` to a supported numeric dtype (e.g. Float32) before Softmax, or "
            "run the op on an EP that implements Int64.");
}

TEST(KernelInputAsF32, LayoutFailuresComeBackUnchanged) {
  std::vector<float> data(8);
  EXPECT_EQ(error_text(kernel_input_as_f32("Op", in_view(DT::Float32, data, {2}, {1}, 6))),
            "invalid tensor view: byte_offset 6 is not a multiple of element size 4");
  EXPECT_EQ(error_text(kernel_input_as_f32("Op", in_view(DT::Float16, data, {2, 2}, {2}))),
            "invalid tensor view: rank mismatch: shape has 2 dims but strides has 1");
  EXPECT_EQ(error_text(kernel_input_as_f32("Op", TensorView::empty(DT::Float32))),
            "invalid tensor view: data pointer is null");
}

TEST(KernelIo, ViewsReachingPastTheirStorageAreFaults) {
  std::vector<float> data(6);
  // Six elements fit; a stride that reaches element 7 does not.
  auto fault = testing::fault_message([&] {
    (void)read_f32_input(in_view(DT::Float32, data, {2, 3}, {4, 1}));
  });
  EXPECT_NE(fault.find("out of bounds"), std::string::npos) << fault;
  auto backwards = testing::fault_message([&] {
    (void)read_f32_input(in_view(DT::Float32, data, {3}, {-1}));
  });
  EXPECT_NE(backwards.find("out of bounds"), std::string::npos) << backwards;
  // Starting at the end and walking backwards stays inside.
  std::vector<float> seq{0, 1, 2};
  EXPECT_EQ(read_f32_input(in_view(DT::Float32, seq, {3}, {-1}, 8)).value(),
            (std::vector<float>{2, 1, 0}));
}

TEST(ReadF32Input, CopiesAnyLayoutAndRefusesOtherTypes) {
  std::vector<float> data{7};
  EXPECT_EQ(read_f32_input(in_view(DT::Float32, data, {}, {})).value(), std::vector<float>{7});
  std::vector<float> row{1, 2};
  // A broadcast axis (stride 0) repeats the row.
  EXPECT_EQ(read_f32_input(in_view(DT::Float32, row, {2, 2}, {0, 1})).value(),
            (std::vector<float>{1, 2, 1, 2}));
  std::vector<int32_t> ints{1};
  EXPECT_EQ(error_text(read_f32_input(in_view(DT::Int32, ints, {1}, {1}))),
            "invalid tensor view: f32 kernel input requires Float32, got Int32");
}

TEST(ReadIndexInputI64, WidensInt32AndRefusesOtherTypes) {
  std::vector<int32_t> i32{-1, 5, 7, 9};
  EXPECT_EQ(read_index_input_i64(in_view(DT::Int32, i32, {2, 2}, {1, 2})).value(),
            (std::vector<int64_t>{-1, 7, 5, 9}));
  std::vector<int64_t> i64{4, -3};
  EXPECT_EQ(read_index_input_i64(in_view(DT::Int64, i64, {2}, {1})).value(), i64);
  std::vector<float> f32{1.0f};
  EXPECT_TRUE(read_index_input_i64(in_view(DT::Float32, f32, {0}, {1})).value().empty());
  EXPECT_EQ(error_text(read_index_input_i64(in_view(DT::Float32, f32, {1}, {1}))),
            "invalid tensor view: index tensor must be Int64 or Int32, got Float32");
}

TEST(ReadInputBytes, FixedWidthTypesOnly) {
  std::vector<uint8_t> flags{1, 0, 1};
  EXPECT_EQ(read_input_bytes(in_view(DT::Bool, flags, {3}, {1})).value(), flags);
  std::vector<uint16_t> h{0x1122, 0x3344};
  EXPECT_EQ(read_input_bytes(in_view(DT::Int16, h, {2}, {-1}, 2)).value(),
            (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  for (DT packed : {DT::Uint4, DT::Undefined})
    EXPECT_EQ(error_text(read_input_bytes(in_view(packed, flags, {2}, {1}))),
              "invalid tensor view: dtype " + std::string(ir::data_type_name(packed)) +
                  " has no fixed-width byte layout");
}

TEST(WriteOutputBytes, ExactByteCountInLogicalOrder) {
  std::vector<uint16_t> out(4, 0xffff);
  const std::vector<uint64_t> dims{2, 2};
  const std::vector<int64_t> strides{1, 2};
  auto view = out_view(DT::Float16, out, dims, strides);
  const std::vector<uint8_t> bytes{1, 0, 2, 0, 3, 0, 4, 0};
  EXPECT_EQ(error_text(write_output_bytes(view, std::span(bytes).first(7))),
            "kernel execution failed: output byte count 8 does not match produced 7");
  EXPECT_EQ(out, (std::vector<uint16_t>(4, 0xffff)));  // refused before writing
  ASSERT_TRUE(write_output_bytes(view, bytes).is_ok());
  EXPECT_EQ(out, (std::vector<uint16_t>{1, 3, 2, 4}));
  std::vector<uint8_t> packed(2);
  EXPECT_EQ(error_text(write_output_bytes(out_view(DT::Int4, packed, {4}, {1}), packed)),
            "invalid tensor view: dtype Int4 has no fixed-width byte layout");
}

TEST(WriteF32Output, ChecksBeforeWriting) {
  std::vector<float> out(6, NAN);
  const std::vector<float> values{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(error_text(write_f32_output(out_view(DT::Float32, out, d32, s_row), std::span(values).first(5))),
            "kernel execution failed: output element count 6 does not match produced 5");
  EXPECT_TRUE(std::isnan(out[0]));
  ASSERT_TRUE(write_f32_output(out_view(DT::Float32, out, d32, s_transposed), values).is_ok());
  EXPECT_EQ(out, (std::vector<float>{0, 2, 4, 1, 3, 5}));
  std::vector<uint16_t> half(6);
  EXPECT_EQ(error_text(write_f32_output(out_view(DT::Float16, half, d32, s_row), values)),
            "invalid tensor view: f32 kernel output requires Float32, got Float16");
}

TEST(WriteOutputFromF32, ConvertsToEveryFloatType) {
  const std::vector<float> values{1.0f, 65520.0f, 1.0f + 0x1p-11f, NAN};
  for_each_tier([&] {
    for (bool contiguous : {true, false}) {
      // Non-contiguous: a reversed axis.
      std::vector<int64_t> strides{contiguous ? int64_t{1} : int64_t{-1}};
      uint64_t last = contiguous ? 0 : 3;
      std::vector<uint16_t> half(4, 0), bf(4, 0);
      const std::vector<uint64_t> dims{4};
      auto h = TensorViewMut::over(DT::Float16, dims, strides, half.data(), 8, last * 2);
      auto b = TensorViewMut::over(DT::BFloat16, dims, strides, bf.data(), 8, last * 2);
      ASSERT_TRUE(write_output_from_f32("Op", h, values).is_ok());
      ASSERT_TRUE(write_output_from_f32("Op", b, values).is_ok());
      if (!contiguous) {
        std::reverse(half.begin(), half.end());
        std::reverse(bf.begin(), bf.end());
      }
      EXPECT_EQ(half[0], 0x3c00);
      EXPECT_EQ(half[1], 0x7c00);  // beyond half's range
      EXPECT_EQ(half[2], 0x3c00);  // tie to even
      EXPECT_EQ(half[3] & 0x7e00, 0x7e00);
      EXPECT_TRUE(std::isnan(bf16_to_f32_value(bf[3])));
    }
  });
  std::vector<double> wide(4);
  ASSERT_TRUE(write_output_from_f32("Op", out_view(DT::Float64, wide, {4}, {1}), values).is_ok());
  EXPECT_EQ(wide[2], double{1.0f + 0x1p-11f});
}

TEST(WriteOutputFromF32, CountAndTypeTexts) {
  const std::vector<float> two{1, 2};
  std::vector<float> f32(3);
  std::vector<uint16_t> f16(3);
  std::vector<int32_t> i32(3);
  EXPECT_EQ(error_text(write_output_from_f32("Gelu", out_view(DT::Float32, f32, {3}, {1}), two)),
            "kernel execution failed: Gelu: output element count 3 does not match produced 2");
  const std::vector<uint64_t> dims{3};
  const std::vector<int64_t> reversed{-1};
  auto backwards = TensorViewMut::over(DT::Float32, dims, reversed, f32.data(), 12, 8);
  EXPECT_EQ(error_text(write_output_from_f32("Gelu", backwards, two)),
            "kernel execution failed: output element count 3 does not match produced 2");
  EXPECT_EQ(error_text(write_output_from_f32("Gelu", out_view(DT::Float16, f16, {3}, {1}), two)),
            "kernel execution failed: output element count 3 does not match produced 2");
  EXPECT_EQ(error_text(write_output_from_f32("Gelu", out_view(DT::Int32, i32, {3}, {1}), two))
                .rfind("kernel execution failed: Gelu: unsupported element type Int32 (", 0),
            0u);
}

TEST(HalfPowElement, RoundsThroughSinglePrecision) {
  EXPECT_EQ(half_pow_element(0x4000, 3.0), 0x4800);  // 2^3 = 8
  EXPECT_EQ(half_pow_element(0x4000, 16.0), 0x7c00);  // 65536 overflows half
  EXPECT_EQ(half_pow_element(0x4000, 0.5), f32_to_f16_value(std::sqrt(2.0f)));
  EXPECT_EQ(half_pow_element(0xbc00, 0.5) & 0x7e00, 0x7e00);  // (-1)^0.5 is NaN
}

}  // namespace
}  // namespace dovra::ep_cpu
