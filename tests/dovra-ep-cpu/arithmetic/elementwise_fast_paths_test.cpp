// Which calls the two arithmetic fast paths take and which they leave to the
// general bodies, the operand classification, the half-precision operand
// blocks, and the flat span bodies of every tier against each other.
#include "dovra-ep-cpu/kernels/elementwise/fast_paths.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu::elementwise {
namespace {

using DT = ir::DataType;
using Dims = std::vector<uint64_t>;
using Kind = BroadcastOperandClass::Kind;

using kernel_test::row_major;

// A float tensor of `dims` (all ones) with its own storage.
struct Buf {
  DT dtype;
  Dims dims;
  std::vector<int64_t> strides;
  std::vector<float> data;
  Buf(Dims d, DT t = DT::Float32) : dtype(t), dims(d), strides(row_major(d)) {
    uint64_t n = 1;
    for (uint64_t x : d) n *= x;
    data.assign(std::max<uint64_t>(n, 1), 1.0f);
  }
  ep::TensorView view() const {
    return ep::TensorView::over(dtype, dims, strides, data.data(), data.size() * 4);
  }
  ep::TensorViewMut out() {
    return ep::TensorViewMut::over(dtype, dims, strides, data.data(), data.size() * 4);
  }
};

// 1 when the same-shape path takes the call, 2 the broadcast path, 0 none.
int route(Buf& a, Buf& b, Buf& out) {
  std::vector<ep::TensorView> in{a.view(), b.view()};
  if (same_shape_fast_path(ArithmeticOp::Sum, in, out.out())) return 1;
  if (broadcast_fast_path(ArithmeticOp::Sum, in, out.out())) return 2;
  return 0;
}

TEST(ArithmeticFastPaths, RoutesByLayoutTypeAndOverlap) {
  struct Case {
    Dims a, b, out;
    int want;
  };
  const Case cases[] = {
      {{2, 3}, {2, 3}, {2, 3}, 1}, {{4, 3}, {3}, {4, 3}, 2},    {{4, 3}, {1, 3}, {4, 3}, 2},
      {{4, 3}, {}, {4, 3}, 2},     {{1}, {4, 3}, {4, 3}, 2},    {{4, 1}, {4, 3}, {4, 3}, 0},
      {{2, 1, 3}, {2, 4, 3}, {2, 4, 3}, 0},                     {{}, {}, {}, 1},
      {{2, 0}, {2, 0}, {2, 0}, 1}, {{4}, {3, 4}, {2, 3, 4}, 2},
  };
  for (const Case& c : cases) {
    Buf a(c.a), b(c.b), out(c.out);
    EXPECT_EQ(route(a, b, out), c.want) << c.a.size() << " " << c.b.size();
  }
  // Mixed or integer element types decline.
  Buf h({3}, DT::Float16), f({3}), o({3});
  EXPECT_EQ(route(f, h, o), 0);
  Buf i1({3}, DT::Int32), i2({3}, DT::Int32), io({3}, DT::Int32);
  EXPECT_EQ(route(i1, i2, io), 0);
  // An output over an input's storage declines both paths.
  Buf x({2, 3}), y({2, 3});
  std::vector<ep::TensorView> in{x.view(), y.view()};
  EXPECT_FALSE(same_shape_fast_path(ArithmeticOp::Sum, in, x.out()));
  EXPECT_FALSE(broadcast_fast_path(ArithmeticOp::Sum, in, x.out()));
  // Identically transposed dense views: same-shape; a row-major output
  // against them: neither.
  Buf t1({3, 2}), t2({3, 2}), to({3, 2});
  t1.strides = t2.strides = to.strides = {1, 3};
  EXPECT_EQ(route(t1, t2, to), 1);
  Buf rm({3, 2});
  EXPECT_EQ(route(t1, t2, rm), 0);
  // Backwards strides are dense but not flat from the base: declined.
  Buf n1({3}), n2({3}), no({3});
  n1.strides = n2.strides = no.strides = {-1};
  EXPECT_EQ(route(n1, n2, no), 0);
}

TEST(ArithmeticFastPaths, ClassifiesTrailingBlocks) {
  Buf full({4, 3}), row({1, 3}), scalar({}), ones({1, 1}), column({4, 1});
  const Dims out{4, 3};
  EXPECT_EQ(classify_broadcast_operand(full.view(), out).kind, Kind::SameShape);
  EXPECT_EQ(classify_broadcast_operand(row.view(), out).period, 3u);
  EXPECT_EQ(classify_broadcast_operand(scalar.view(), out).period, 1u);
  EXPECT_EQ(classify_broadcast_operand(ones.view(), out).period, 1u);
  EXPECT_EQ(classify_broadcast_operand(column.view(), out).kind, Kind::Unsupported);
}

TEST(ArithmeticFastPaths, HalfOperandFormsAndBlocks) {
  std::vector<uint16_t> v{f32_to_f16_value(1), f32_to_f16_value(2), f32_to_f16_value(3)};
  EXPECT_EQ(prepare_half_operand(false, v.data(), 1, 1).form, HalfOperand::Form::Whole);
  EXPECT_EQ(prepare_half_operand(false, v.data(), 1, 5).form, HalfOperand::Form::Scalar);
  HalfOperand w = prepare_half_operand(false, v.data(), 3, 12);
  ASSERT_EQ(w.form, HalfOperand::Form::Widened);
  std::vector<float> dest(5);
  fill_half_operand_block(w, false, 4, dest.data(), 5);
  EXPECT_EQ(dest, (std::vector<float>{2, 3, 1, 2, 3}));
  // Chunk edges: n = 1025 takes two blocks; a stays the left operand.
  std::vector<uint16_t> a(1025), out(1025);
  for (size_t i = 0; i < a.size(); ++i) a[i] = f32_to_bf16_value(static_cast<float>(i % 7));
  uint16_t one = f32_to_bf16_value(1.0f);
  ASSERT_TRUE(
      bf16_binary_chunked(ArithmeticOp::Sub, &one, 1, a.data(), a.size(), out.data(), 1025));
  for (size_t i = 0; i < out.size(); i += 97)
    EXPECT_EQ(bf16_to_f32_value(out[i]), 1.0f - static_cast<float>(i % 7)) << i;
  EXPECT_FALSE(f16_binary_chunked(ArithmeticOp::Sum, a.data(), 0, a.data(), 5, out.data(), 5));
  EXPECT_TRUE(f16_binary_chunked(ArithmeticOp::Sum, a.data(), 0, a.data(), 0, out.data(), 0));
  // bf16 0/0 is a quiet NaN; 1/0 is +infinity; a signalling NaN comes back quiet.
  std::vector<uint16_t> num{0x0000, 0x3F80, 0x7F81}, den{0x0000, 0x0000, 0x3F80}, q(3);
  ASSERT_TRUE(bf16_binary_chunked(ArithmeticOp::Div, num.data(), 3, den.data(), 3, q.data(), 3));
  EXPECT_EQ(q[0] & 0x7FC0, 0x7FC0);
  EXPECT_EQ(q[1], 0x7F80);
  EXPECT_EQ(q[2], 0x7FC1);
}

TEST(ArithmeticFastPaths, SpanVariantsAgreeBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> a, b;
  for (int i = 0; i < 37; ++i) {
    a.push_back(static_cast<float>(i) * 0.37f - 5.0f);
    b.push_back(i % 5 == 0 ? 0.0f : static_cast<float>(i % 9) - 4.5f);
  }
  a[3] = nan;
  b[7] = inf;
  a[11] = -0.0f;
  std::vector<double> ad(a.begin(), a.end()), bd(b.begin(), b.end());
  const auto variants = arith_span_variants();
  for (ArithmeticOp op :
       {ArithmeticOp::Sub, ArithmeticOp::Mul, ArithmeticOp::Div, ArithmeticOp::Sum}) {
    for (int scalar = 0; scalar < 3; ++scalar) {
      const bool as = scalar == 1, bs = scalar == 2;
      std::vector<float> ref(a.size());
      std::vector<double> refd(a.size());
      variants[0].f32(op, a.data(), as, b.data(), bs, ref.data(), ref.size());
      variants[0].f64(op, ad.data(), as, bd.data(), bs, refd.data(), refd.size());
      for (const ArithSpanVariant& v : variants) {
        if (support::detected_isa_tier() < v.tier) continue;
        std::vector<float> got(a.size());
        std::vector<double> gotd(a.size());
        v.f32(op, a.data(), as, b.data(), bs, got.data(), got.size());
        v.f64(op, ad.data(), as, bd.data(), bs, gotd.data(), gotd.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(ref[i]))
              << v.name << " " << i;
          EXPECT_EQ(std::bit_cast<uint64_t>(gotd[i]), std::bit_cast<uint64_t>(refd[i]))
              << v.name << " " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::elementwise
