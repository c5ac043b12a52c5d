// QLinearMatMul through its kernel: shapes and broadcasting, the edge values
// of requantisation, the refusals and their texts, a strided output; the
// admission rules on static and symbolic dims; the accumulator scratch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dovra-ep-cpu/kernels/gemm/qlinear_scratch.hpp"
#include "dovra-ep-cpu/ops/quantization.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace kernel_test;
using Dims = std::vector<uint64_t>;

T u8(Dims d, const std::vector<uint8_t>& v) { return make(DT::Uint8, d, v); }
T i8(Dims d, const std::vector<int8_t>& v) { return make(DT::Int8, d, v); }
T scalar_f32(float v) { return f32({}, {v}); }

struct Operands {
  T a, a_s, a_z, b, b_s, b_z, y_s, y_z;
  std::vector<const T*> list() const { return {&a, &a_s, &a_z, &b, &b_s, &b_z, &y_s, &y_z}; }
};

// a [.., M, K] of ones and b [.., K, N] of twos, unsigned, zero points 0,
// scales 1: every output is 2K (clamped to 255).
Operands ones_by_twos(Dims a, Dims b) {
  uint64_t na = 1, nb = 1;
  for (uint64_t d : a) na *= d;
  for (uint64_t d : b) nb *= d;
  return {u8(a, std::vector<uint8_t>(na, 1)), scalar_f32(1), u8({}, {0}),
          u8(b, std::vector<uint8_t>(nb, 2)), scalar_f32(1), u8({}, {0}),
          scalar_f32(1), u8({}, {0})};
}

ep::EpResult<void> execute(const Operands& o, T& y) {
  QLinearMatMulKernel k;
  return run(k, o.list(), {&y});
}

TEST(QLinearMatMul, OutputShapesAndBroadcasting) {
  struct Case {
    Dims a, b, out;
  };
  const Case cases[] = {
      {{3}, {3, 4}, {4}},       {{2, 3}, {3}, {2}},          {{3}, {3}, {}},
      {{2, 1, 2, 3}, {3, 3, 5}, {2, 3, 2, 5}}, {{0, 3}, {3, 2}, {0, 2}}, {{2, 0}, {0, 3}, {2, 3}},
  };
  for (const Case& c : cases) {
    const Operands o = ones_by_twos(c.a, c.b);
    T y = out(DT::Uint8, c.out);
    ASSERT_TRUE(execute(o, y).is_ok());
    for (uint8_t v : values<uint8_t>(y)) EXPECT_EQ(v, 2 * c.a.back());
  }
}

TEST(QLinearMatMul, BatchesPickTheirOwnOperandMatrices) {
  // a [2, 1, 1, 2] with rows (1, 0) and (0, 1); b [3, 2, 1] with columns (k+1, 10(k+1)).
  Operands o = ones_by_twos({2, 1, 1, 2}, {3, 2, 1});
  o.a = u8({2, 1, 1, 2}, {1, 0, 0, 1});
  o.b = u8({3, 2, 1}, {1, 10, 2, 20, 3, 30});
  T y = out(DT::Uint8, {2, 3, 1, 1});
  ASSERT_TRUE(execute(o, y).is_ok());
  EXPECT_EQ(values<uint8_t>(y), (std::vector<uint8_t>{1, 2, 3, 10, 20, 30}));
}

TEST(QLinearMatMul, RequantisationEdges) {
  // a = [5] (K = 1), b = [1]: the accumulator is 5 - za.
  Operands o = ones_by_twos({1, 1}, {1, 1});
  o.a = u8({1, 1}, {5});
  o.b = u8({1, 1}, {1});
  o.y_s = scalar_f32(2.0f);  // 5 / 2 = 2.5 -> 2
  T y = out(DT::Uint8, {1, 1});
  ASSERT_TRUE(execute(o, y).is_ok());
  EXPECT_EQ(values<uint8_t>(y)[0], 2);
  o.a_z = u8({}, {10});  // -5 / 2 = -2.5 -> -2, then + 100
  o.y_z = u8({}, {100});
  ASSERT_TRUE(execute(o, y).is_ok());
  EXPECT_EQ(values<uint8_t>(y)[0], 98);
  // Int8 output saturates; a zero accumulator gives the zero point.
  Operands s = ones_by_twos({1, 1}, {1, 1});
  s.a = u8({1, 1}, {255});
  s.b = u8({1, 1}, {255});
  s.y_z = i8({}, {-128});
  T yi = out(DT::Int8, {1, 1});
  ASSERT_TRUE(execute(s, yi).is_ok());
  EXPECT_EQ(values<int8_t>(yi)[0], 127);
  s.a = u8({1, 1}, {0});
  ASSERT_TRUE(execute(s, yi).is_ok());
  EXPECT_EQ(values<int8_t>(yi)[0], -128);
  // K = 0: every output is the zero point.
  Operands e = ones_by_twos({2, 0}, {0, 3});
  e.y_z = u8({}, {77});
  T ye = out(DT::Uint8, {2, 3});
  ASSERT_TRUE(execute(e, ye).is_ok());
  EXPECT_EQ(values<uint8_t>(ye), std::vector<uint8_t>(6, 77));
}

TEST(QLinearMatMul, PerRowAndPerColumnParameters) {
  // a [2, 2] rows (3, 3), (4, 4) with zero points (1, 2); b [2, 2] identity
  // with column zero points (0, 1) and scales (1, 2); y scale 1.
  Operands o = ones_by_twos({2, 2}, {2, 2});
  o.a = u8({2, 2}, {3, 3, 4, 4});
  o.a_s = f32({2}, {1, 1});
  o.a_z = u8({2}, {1, 2});
  o.b = u8({2, 2}, {1, 0, 0, 1});
  o.b_s = f32({2}, {1, 2});
  o.b_z = u8({2}, {0, 1});
  T y = out(DT::Uint8, {2, 2});
  ASSERT_TRUE(execute(o, y).is_ok());
  // row 0: (2, 2) . columns (1, 0) -> 2, (-1, 0) * 2 -> -4 -> 0
  EXPECT_EQ(values<uint8_t>(y), (std::vector<uint8_t>{2, 0, 2, 0}));
}

TEST(QLinearMatMul, Refusals) {
  struct Case {
    std::string text;
    void (*change)(Operands&, T&);
  };
  const Case cases[] = {
      {"QLinearMatMul: A, B, and output must have Int8 or Uint8 dtype",
       [](Operands&, T& y) { y = out(DT::Int32, {2, 3}); }},
      {"QLinearMatMul: each input zero_point must match its quantized input dtype",
       [](Operands& o, T&) { o.a_z = i8({}, {0}); }},
      {"QLinearMatMul: output dtype must match y_zero_point dtype",
       [](Operands& o, T&) { o.y_z = i8({}, {0}); }},
      {"QLinearMatMul: scale input 4 must be Float32",
       [](Operands& o, T&) { o.b_s = make(DT::Float16, {}, std::vector<uint16_t>{0x3c00}); }},
      {"QLinearMatMul: inner dims disagree (4 vs 5)", [](Operands& o, T&) { o.b = u8({5, 3}, std::vector<uint8_t>(15)); }},
      {"QLinearMatMul: output shape [3, 2] must be [2, 3]", [](Operands&, T& y) { y = out(DT::Uint8, {3, 2}); }},
      {"QLinearMatMul: a_scale and a_zero_point shapes must match",
       [](Operands& o, T&) { o.a_s = f32({1}, {1}); }},
      {"QLinearMatMul: invalid a scale/zero-point shape [1, 2] for operand shape [2, 4]",
       [](Operands& o, T&) { o.a_s = f32({1, 2}, {1, 1}); o.a_z = u8({1, 2}, {0, 0}); }},
      {"QLinearMatMul: invalid b scale/zero-point shape [4] for operand shape [4, 3]",
       [](Operands& o, T&) { o.b_s = f32({4}, {1, 1, 1, 1}); o.b_z = u8({4}, {0, 0, 0, 0}); }},
      {"QLinearMatMul: scales must be finite and positive", [](Operands& o, T&) { o.a_s = scalar_f32(-0.0f); }},
      {"QLinearMatMul: scales must be finite and positive", [](Operands& o, T&) { o.y_s = scalar_f32(NAN); }},
      {"QLinearMatMul: y_scale and y_zero_point shapes must match",
       [](Operands& o, T&) { o.y_z = u8({1}, {0}); }},
      {"QLinearMatMul: output scale and zero point must be scalar",
       [](Operands& o, T&) { o.y_s = f32({2}, {1, 1}); o.y_z = u8({2}, {0, 0}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Operands o = ones_by_twos({2, 4}, {4, 3});
    T y = out(DT::Uint8, {2, 3});
    c.change(o, y);
    const auto before = y.bytes;
    auto r = execute(o, y);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(), "kernel execution failed: " + c.text);
    EXPECT_EQ(y.bytes, before);
  }
  Operands o = ones_by_twos({2, 2, 4}, {3, 4, 3});
  T y = out(DT::Uint8, {2, 2, 3});
  auto r = execute(o, y);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kernel_message(), nullptr);  // the broadcasting error
}

TEST(QLinearMatMul, StridedOutputGetsTheSameValues) {
  Operands o = ones_by_twos({2, 3}, {3, 2});
  o.a = u8({2, 3}, {1, 2, 3, 4, 5, 6});
  T dense = out(DT::Uint8, {2, 2});
  ASSERT_TRUE(execute(o, dense).is_ok());
  T strided = out(DT::Uint8, {2, 2});
  strided.strides = {1, 2};  // column-major
  ASSERT_TRUE(execute(o, strided).is_ok());
  const auto d = values<uint8_t>(dense), s = values<uint8_t>(strided);
  EXPECT_EQ((std::vector<uint8_t>{s[0], s[2], s[1], s[3]}), d);
}

TEST(QLinearMatMulAdmission, OperandRule) {
  using ir::Dim;
  const Dim M = Dim::symbolic(ir::SymbolId{1}), N = Dim::symbolic(ir::SymbolId{2}),
            B = Dim::symbolic(ir::SymbolId{3});
  auto f = [](uint64_t v) { return Dim::fixed(v); };
  struct Case {
    std::vector<Dim> scale, zp, operand;
    bool is_b;
    std::optional<std::string> want;
  };
  const std::string bad_a = "QLinearMatMul: invalid a scale/zero-point shape";
  const std::string bad_b = "QLinearMatMul: invalid b scale/zero-point shape";
  const Case cases[] = {
      {{}, {}, {M, f(4)}, false, std::nullopt},
      {{f(1)}, {f(1)}, {f(4)}, false, std::nullopt},
      {{M}, {M}, {M, f(4)}, false, std::nullopt},
      {{N}, {N}, {f(4), N}, true, std::nullopt},
      {{f(1), M}, {f(1), M}, {M, f(4)}, false, bad_a},
      {{M}, {f(1)}, {M, f(4)}, false, std::string("QLinearMatMul: a_scale and a_zero_point shapes must match")},
      {{f(3)}, {f(3)}, {f(3)}, false, bad_a},
      {{B, M, f(1)}, {B, M, f(1)}, {B, M, f(4)}, false, std::nullopt},
      {{B, f(1), N}, {B, f(1), N}, {B, f(4), N}, true, std::nullopt},
      {{B, f(1), M}, {B, f(1), M}, {B, M, f(4)}, false, bad_a},
      {{f(2), f(1), N}, {f(2), f(1), N}, {B, f(4), N}, true, bad_b},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qlinear_matmul_admit_operand(c.is_b ? "b" : "a", c.scale, c.zp, c.operand, c.is_b), c.want);
}

// The calling thread's own parked bytes (from earlier kernel runs) stay in
// the account throughout.
TEST(QLinearMatMulScratch, ParksWithinTheLimitsAndSettlesAtThreadExit) {
  const uint64_t outside = gemm::parked_scratch_bytes();
  std::thread([] {
    const uint64_t base = gemm::parked_scratch_bytes();
    std::vector<int32_t> v = gemm::take_qlinear_scratch();
    EXPECT_EQ(v.capacity(), 0u);
    v.resize(1000);
    const int32_t* data = v.data();
    const uint64_t bytes = v.capacity() * 4;
    gemm::finish_qlinear_scratch(std::move(v));
    EXPECT_EQ(gemm::parked_scratch_bytes(), base + bytes);
    std::vector<int32_t> again = gemm::take_qlinear_scratch();
    EXPECT_EQ(again.data(), data);  // no new allocation
    EXPECT_EQ(gemm::parked_scratch_bytes(), base);
    gemm::finish_qlinear_scratch(std::move(again));
    // Over 32 MiB is freed, not parked; the slot is then empty.
    (void)gemm::take_qlinear_scratch();
    std::vector<int32_t> big(gemm::kQlinearScratchMaxBytes / 4 + 1);
    gemm::finish_qlinear_scratch(std::move(big));
    EXPECT_EQ(gemm::parked_scratch_bytes(), base);
    EXPECT_EQ(gemm::take_qlinear_scratch().capacity(), 0u);
    std::vector<int32_t> last(256);
    gemm::finish_qlinear_scratch(std::move(last));
    EXPECT_EQ(gemm::parked_scratch_bytes(), base + 1024);
  }).join();
  // The thread's exit took its parked bytes off the account.
  EXPECT_EQ(gemm::parked_scratch_bytes(), outside);
}

TEST(QLinearMatMulScratch, TheTotalBoundsParking) {
  // Five threads each park 30 MiB: the fifth would pass 128 MiB and is refused.
  const uint64_t outside = gemm::parked_scratch_bytes();
  std::vector<std::thread> threads;
  std::atomic<int> parked{0}, arrived{0};
  for (int t = 0; t < 5; ++t)
    threads.emplace_back([&] {
      std::vector<int32_t> v(30 * 1024 * 1024 / 4);
      const uint64_t before = gemm::parked_scratch_bytes();
      gemm::finish_qlinear_scratch(std::move(v));
      if (gemm::parked_scratch_bytes() != before) ++parked;
      ++arrived;
      while (arrived.load() < 5) std::this_thread::yield();  // hold the slots until all tried
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(parked.load(), 4);
  EXPECT_EQ(gemm::parked_scratch_bytes(), outside);
}

}  // namespace
}  // namespace dovra::ep_cpu
