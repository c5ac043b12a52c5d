// The kernel frame: arity messages, typed accessors and writers over any
// layout, fixed element widths and same-type operand readers.
#include "dovra-ep-cpu/kernel_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using ep::TensorView;
using ep::TensorViewMut;

template <class T>
TensorView in_view(DT dtype, const std::vector<T>& data, const std::vector<uint64_t>& dims,
                   const std::vector<int64_t>& strides) {
  return TensorView::over(dtype, dims, strides, data.data(), data.size() * sizeof(T), 0);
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

TEST(KernelFrame, ArityMessages) {
  EXPECT_EQ(error_text(check_arity("Flatten", 2, 1, 1, 1, 1)),
            "kernel execution failed: Flatten: expected 1..=1 inputs, got 2");
  EXPECT_EQ(error_text(check_arity("Split", 1, 1, 2, 0, 1)),
            "kernel execution failed: Split: expected at least 1 output(s), got 0");
  EXPECT_TRUE(check_arity("Constant", 0, 0, 0, 1, 1).is_ok());
}

TEST(KernelFrame, OptionalInputs) {
  std::vector<float> data{1.0f};
  std::vector<TensorView> inputs{in_view(DT::Float32, data, {1}, {1}), TensorView{}};
  EXPECT_TRUE(optional_input_present(inputs, 0));
  EXPECT_FALSE(optional_input_present(inputs, 1));  // placeholder without storage
  EXPECT_FALSE(optional_input_present(inputs, 2));  // past the end of the list
}

TEST(KernelFrame, AccessorsFollowStridesAndWritersFillLogically) {
  // Memory holds a 2x3 matrix; the view reads it transposed as [3, 2].
  std::vector<int64_t> memory{1, 2, 3, 4, 5, 6};
  auto values = expect_i64_view(in_view(DT::Int64, memory, {3, 2}, {1, 3}));
  ASSERT_TRUE(values.is_ok());
  EXPECT_EQ(values.value(), (std::vector<int64_t>{1, 4, 2, 5, 3, 6}));

  std::vector<int32_t> out(6, 0);
  std::vector<int32_t> logical{10, 20, 30, 40, 50, 60};
  ASSERT_TRUE(expect_i32_output(out_view(DT::Int32, out, {3, 2}, {1, 3}), logical).is_ok());
  auto back = expect_i32_view(in_view(DT::Int32, out, {3, 2}, {1, 3}));
  EXPECT_EQ(back.value(), logical);
}

TEST(KernelFrame, ScalarsAndEmptyViews) {
  std::vector<uint16_t> one{7};
  EXPECT_EQ(expect_u16_view(in_view(DT::Uint16, one, {}, {})).value(), std::vector<uint16_t>{7});
  std::vector<uint16_t> none(1);
  EXPECT_TRUE(expect_u16_view(in_view(DT::Uint16, none, {0, 3}, {3, 1})).value().empty());
  EXPECT_EQ(error_text(expect_u16_output(out_view(DT::Uint16, one, {}, {}), {})),
            "kernel execution failed: output element count 1 does not match produced 0");
  EXPECT_TRUE(expect_u16_output(out_view(DT::Uint16, none, {2, 0}, {0, 1}), {}).is_ok());
}

TEST(KernelFrame, TypeAndLayoutRefusals) {
  std::vector<uint8_t> bytes{1, 0, 1, 1, 0, 0};
  EXPECT_EQ(error_text(expect_byte_view(in_view(DT::Uint8, bytes, {6}, {1}), DT::Bool)),
            "invalid tensor view: expected Bool view, got Uint8");
  // The layout is checked before the element type.
  EXPECT_EQ(error_text(expect_i8_view(in_view(DT::Uint8, bytes, {2, 3}, {3}))),
            "invalid tensor view: rank mismatch: shape has 2 dims but strides has 1");
  std::vector<float> out(6);
  EXPECT_EQ(error_text(expect_f32_output(out_view(DT::Float32, out, {2, 3}, {3, 1}),
                                         std::vector<float>(4))),
            "kernel execution failed: output element count 6 does not match produced 4");
  EXPECT_EQ(error_text(expect_u64_output(out_view(DT::Float32, out, {6}, {1}),
                                         std::vector<uint64_t>(6))),
            "invalid tensor view: expected Uint64 output, got Float32");
}

TEST(KernelFrame, FixedElementWidths) {
  struct Case { DT dtype; uint64_t width; };
  for (Case c : {Case{DT::Float8E8M0, 1}, Case{DT::Bool, 1}, Case{DT::Complex64, 8},
                 Case{DT::Complex128, 16}, Case{DT::BFloat16, 2}, Case{DT::Uint64, 8}})
    EXPECT_EQ(fixed_element_width(c.dtype).value(), c.width) << ir::data_type_name(c.dtype);
  EXPECT_EQ(error_text(fixed_element_width(DT::String)),
            "invalid tensor view: dtype String has no fixed-width byte layout");
  EXPECT_EQ(error_text(fixed_element_width(DT::Int4)),
            "invalid tensor view: dtype Int4 has no fixed-width byte layout");
}

TEST(KernelFrame, OperandReadersCheckTypeFirstAndWiden) {
  std::vector<uint16_t> half{0x3C00};
  // Wrong type and a broken layout: the type message wins.
  auto mixed = expect_operand<ElementType<DT::Float32>>("PRelu", in_view(DT::Float16, half, {1, 1}, {1}));
  EXPECT_EQ(error_text(mixed),
            "kernel execution failed: PRelu: all operands must share one dtype (WHAT: got a "
            "Float16 operand alongside Float32). WHY: ONNX elementwise ops are homogeneous — "
            "mixed-dtype inputs are undefined. HOW: insert a `Cast` so every operand is Float32.");
  std::vector<uint16_t> bf{0x3F80, 0x7F81};  // 1.0 and a signalling NaN
  auto widened = expect_operand<ElementType<DT::BFloat16>>("PRelu", in_view(DT::BFloat16, bf, {2}, {1}));
  ASSERT_TRUE(widened.is_ok());
  EXPECT_EQ(widened.value()[0], 1.0f);
  EXPECT_TRUE(std::isnan(widened.value()[1]));
  EXPECT_EQ(expect_operand<ElementType<DT::Float16>>("PRelu", in_view(DT::Float16, half, {1}, {1})).value()[0],
            1.0f);
}

TEST(KernelFrame, ResultWritersNarrowOnce) {
  std::vector<uint16_t> out(2);
  ASSERT_TRUE(ElementType<DT::BFloat16>::write_acc(out_view(DT::BFloat16, out, {2}, {1}), {1.0f, -2.0f}).is_ok());
  EXPECT_EQ(out, (std::vector<uint16_t>{0x3F80, 0xC000}));
  ASSERT_TRUE(ElementType<DT::Float16>::write_acc(out_view(DT::Float16, out, {2}, {1}), {1.0f, 65520.0f}).is_ok());
  EXPECT_EQ(out, (std::vector<uint16_t>{0x3C00, 0x7C00}));  // 65520 rounds up to infinity
}

}  // namespace
}  // namespace dovra::ep_cpu
