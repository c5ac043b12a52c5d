// The MatMulNBits kernel: attribute and input checks with their texts, the
// path table, and every path's result against the reference decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "dovra-ep-cpu/ops/matmul_nbits.hpp"
#include "dovra-ir/graph.hpp"
#include "nbits_kernel_support.hpp"
#include "nbits_test_weights.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace nbits_test;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;
using DT = ir::DataType;
using nbits::IsaTier;
using nbits::NbitsCpu;

ep::EpResult<std::unique_ptr<ep::Kernel>> create(Attrs attrs,
                                                 std::vector<std::vector<uint64_t>> shapes = {}) {
  return create_nbits_kernel(std::move(attrs), std::move(shapes));
}

std::string create_error(Attrs attrs) {
  auto k = create(std::move(attrs));
  return k.is_err() ? k.error().display() : "(created)";
}

const std::string kFail = "kernel execution failed: MatMulNBits: ";

std::string fail_text(const ep::EpResult<void>& r) {
  return r.is_err() ? r.error().display() : std::string("(success)");
}

struct EnvSwitch {
  const char* name;
  EnvSwitch(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~EnvSwitch() { unsetenv(name); }
};

TEST(MatMulNBitsCreate, AttributesAreCheckedInOrderWithTheirTexts) {
  auto with = [](Attrs a, const char* name, Attr v) {
    a.insert_or_assign(name, v);
    return a;
  };
  auto without = [](Attrs a, const char* name) {
    a.erase(name);
    return a;
  };
  const Attrs ok = attrs_of(64, 8, 4, 32);
  const struct {
    Attrs attrs;
    std::string text;  // "" when created
  } cases[] = {
      {without(ok, "K"), "missing required integer attribute 'K'"},
      {with(ok, "K", Attr{int64_t{0}}), "attribute 'K' must be positive, got 0"},
      {with(ok, "N", Attr{-3.0f}), "attribute 'N' must be an integer"},
      {with(without(ok, "N"), "bits", Attr{int64_t{3}}), "missing required integer attribute 'N'"},
      {with(ok, "bits", Attr{int64_t{3}}),
       "MatMulNBits CPU supports bits in {2, 4, 8}, got bits=3. Why: other packed widths do not "
       "have a validated dequantization path. How to fix: export bits=2, bits=4, or bits=8, or "
       "select another execution provider"},
      {with(ok, "weight_prepacked", Attr{int64_t{1}}),
       "weight_prepacked=1 requires the dovra-ep-cpu 'mlas' feature"},
      {with(ok, "weight_prepacked", Attr{int64_t{2}}),
       "weight_prepacked must be 0 (standard ONNX layout) or 1 (MLAS SQNBit packed layout), got 2"},
      {with(ok, "weight_prepacked", Attr{int64_t{-1}}),
       "weight_prepacked must be 0 (standard ONNX layout) or 1 (MLAS SQNBit packed layout), got -1"},
      {with(ok, "block_size", Attr{int64_t{48}}), "block_size must be a power of two and at least 16, got 48"},
      {with(ok, "block_size", Attr{int64_t{8}}), "block_size must be a power of two and at least 16, got 8"},
      {without(ok, "block_size"), "missing required integer attribute 'block_size'"},
      {with(ok, "accuracy_level", Attr{std::string("high")}), ""},  // another kind reads as 0
      {without(ok, "bits"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(create_error(c.attrs), c.text.empty() ? "(created)" : kFail + c.text);
  }
  auto k = create(without(ok, "bits"));
  ASSERT_TRUE(k.is_ok());
  const auto* kernel = k.value()->as_any().get<MatMulNBitsKernel>();
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->attributes().geometry.bits, 4u);  // bits absent means 4
}

TEST(MatMulNBitsCreate, CostEstimateSaturates) {
  EXPECT_EQ(create(attrs_of(64, 128, 4, 32), {{2, 3, 64}}).value()->work_estimate(), 98304u);
  EXPECT_EQ(create(attrs_of(64, 128, 4, 32), {{64}}).value()->work_estimate(), 2u * 128 * 64);
  EXPECT_EQ(create(attrs_of(64, 128, 4, 32), {{0, 64}}).value()->work_estimate(), 2u * 128 * 64);
  EXPECT_EQ(create(attrs_of(64, 128, 4, 32)).value()->work_estimate(), std::nullopt);
  EXPECT_EQ(create(attrs_of(64, 128, 4, 32), {{}}).value()->work_estimate(), std::nullopt);
  const uint64_t big = uint64_t{1} << 31;
  EXPECT_EQ(create(attrs_of(64, 128, 4, 32), {{big, big, 64}}).value()->work_estimate(),
            std::numeric_limits<uint64_t>::max());
  // Past the signed range but not the unsigned one: still saturated.
  EXPECT_EQ(create(attrs_of(1, 1, 4, 16), {{uint64_t{1} << 62, 1}}).value()->work_estimate(),
            std::numeric_limits<uint64_t>::max());
}

// ---- execution checks --------------------------------------------------------------

struct Operands {
  std::vector<T> in;
  T y;
};

// A valid call for K = 40, N = 3, 4-bit blocks of 16 (k_blocks 3), all six
// inputs present, M = 2.
Operands valid_operands() {
  QuantWeights w = random_weights(3, 40, 4, 16, true, true, 1);
  Operands o;
  o.in = {f32({2, 40}, random_floats(80, 2)), w.b_tensor(), w.scales_tensor(), w.zp_tensor(),
          w.g_idx_tensor(), f32({3}, {0.5f, -1.0f, 2.0f})};
  o.y = out(DT::Float32, {2, 3});
  return o;
}

std::string run_text(const ep::Kernel& k, Operands& o) {
  std::vector<const T*> in;
  for (const T& t : o.in) in.push_back(&t);
  return fail_text(run(k, in, {&o.y}));
}

TEST(MatMulNBitsExecute, InputChecksRunInOrderWithTheirTexts) {
  auto kernel = create(attrs_of(40, 3, 4, 16)).value();
  const struct {
    const char* what;
    void (*mutate)(Operands&);
    std::string text;
  } cases[] = {
      {"A dtype", [](Operands& o) { o.in[0] = i32({2, 40}, std::vector<int32_t>(80)); },
       "A must have dtype Float32, Float16, or BFloat16, got Int32"},
      {"B dtype", [](Operands& o) { o.in[1] = i32({3, 3, 8}, std::vector<int32_t>(72)); },
       "B must have dtype Uint8, got Int32"},
      {"scales dtype", [](Operands& o) { o.in[2] = i64({9}, std::vector<int64_t>(9)); },
       "scales must have dtype Float32, Float16, or BFloat16, got Int64"},
      {"Y dtype", [](Operands& o) { o.y = out(DT::Int32, {2, 3}); },
       "Y must have dtype Float32, Float16, or BFloat16, got Int32"},
      {"A shape", [](Operands& o) { o.in[0] = f32({2, 41}, std::vector<float>(82)); },
       "A must have rank >= 1 and last dimension K=40, got [2, 41]"},
      {"Y shape", [](Operands& o) { o.y = out(DT::Float32, {2, 4}); }, "Y must have shape [2, 3], got [2, 4]"},
      {"scales shape", [](Operands& o) { o.in[2] = f32({3, 2}, std::vector<float>(6)); },
       "scales must have shape [9] or [3, 3], got [3, 2]"},
      {"zero_points dtype", [](Operands& o) { o.in[3] = f32({6}, std::vector<float>(6)); },
       "zero_points must have dtype Uint8, got Float32"},
      {"zero_points shape",
       [](Operands& o) { o.in[3] = make(DT::Uint8, {3, 3}, std::vector<uint8_t>(9)); },
       "zero_points must have shape [6] or [3, 2], got [3, 3]"},
      {"g_idx dtype", [](Operands& o) { o.in[4] = i64({40}, std::vector<int64_t>(40)); },
       "g_idx must have dtype Int32, got Int64"},
      {"g_idx shape", [](Operands& o) { o.in[4] = i32({47}, std::vector<int32_t>(47)); },
       "g_idx must have shape [40] or [48], got [47]"},
      {"B shape", [](Operands& o) { o.in[1] = make(DT::Uint8, {3, 3, 16}, std::vector<uint8_t>(144)); },
       "B must have shape [3, 3, 8], got [3, 3, 16]"},
      {"bias dtype", [](Operands& o) { o.in[5] = i32({3}, {1, 2, 3}); },
       "bias must have dtype Float32, Float16, or BFloat16, got Int32"},
      {"bias shape", [](Operands& o) { o.in[5] = f32({1, 3}, {1, 2, 3}); },
       "bias must have shape [3], got [1, 3]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Operands o = valid_operands();
    c.mutate(o);
    EXPECT_EQ(run_text(*kernel, o), kFail + c.text);
  }
  Operands o = valid_operands();
  EXPECT_EQ(run_text(*kernel, o), "(success)");
  // Two malformations at once: the earlier check speaks.
  o.in[0] = f32({2, 41}, std::vector<float>(82));
  o.in[1] = make(DT::Uint8, {3, 3, 16}, std::vector<uint8_t>(144));
  EXPECT_EQ(run_text(*kernel, o), kFail + "A must have rank >= 1 and last dimension K=40, got [2, 41]");
}

TEST(MatMulNBitsExecute, CountsAndGroupIndexRange) {
  auto kernel = create(attrs_of(40, 3, 4, 16)).value();
  Operands o = valid_operands();
  o.in.push_back(f32({1}, {0}));
  EXPECT_EQ(run_text(*kernel, o), "kernel execution failed: MatMulNBits: expected 3..=6 inputs, got 7");
  o = valid_operands();
  std::vector<ep::TensorView> views;
  for (const T& t : o.in) views.push_back(view(t));
  EXPECT_EQ(fail_text(kernel->execute(views, {})),
            "kernel execution failed: MatMulNBits: expected at least 1 output(s), got 0");
  // The padded length's extra entries are checked too; -1 prints as itself.
  std::vector<int32_t> padded(48, 0);
  padded[45] = 3;
  o.in[4] = i32({48}, padded);
  EXPECT_EQ(run_text(*kernel, o), kFail + "g_idx[45]=3 is outside 0..3");
  std::vector<int32_t> negative(40, 1);
  negative[7] = -1;
  o.in[4] = i32({40}, negative);
  EXPECT_EQ(run_text(*kernel, o), kFail + "g_idx[7]=-1 is outside 0..3");
}

// ---- the path table ---------------------------------------------------------------

NbitsCpu cpu_of(IsaTier tier, bool amx = false) {
  return NbitsCpu{tier, tier != IsaTier::Scalar, amx};
}

TEST(MatMulNBitsPaths, TheFirstRowThatHoldsIsTaken) {
  using P = NbitsPath;
  using D = NbitsDriver;
  const NbitsCpu scalar = cpu_of(IsaTier::Scalar), avx2 = cpu_of(IsaTier::Avx2),
                 vnni = cpu_of(IsaTier::AvxVnni), amx = cpu_of(IsaTier::Avx512Vnni, true);
  // bits, accuracy, m, n, k, block, g_idx, zero points, in place, cpu -> path, driver
  const struct {
    NbitsPathFacts facts;
    NbitsPlan plan;
  } cases[] = {
      {{4, 0, 1, 64, 64, 16, false, false, true, avx2}, {P::P1, D::Int4GebpPrefill}},  // threshold 1
      {{4, 0, 5, 64, 64, 32, false, true, true, avx2}, {P::P1, D::Int4F32Gemv}},       // below 6
      {{4, 0, 6, 64, 64, 32, false, true, true, avx2}, {P::P1, D::Int4GebpPrefill}},
      {{4, 0, 3, 4096, 2048, 32, false, false, true, avx2}, {P::P1, D::Int4F32Gemv}},  // N*K < 8388610
      {{4, 0, 3, 4097, 2048, 32, false, false, true, avx2}, {P::P1, D::Int4GebpPrefill}},
      {{4, 0, 64, 64, 64, 32, false, false, true, scalar}, {P::P1, D::Int4F32Gemv}},  // no AVX2
      {{4, 0, 64, 64, 64, 32, false, false, false, avx2}, {P::P7, D::Generic}},  // B not in place
      {{4, 0, 64, 64, 64, 32, true, false, true, avx2}, {P::P7, D::Generic}},
      {{2, 0, 1, 64, 64, 16, true, false, true, avx2}, {P::P2, D::Generic}},
      {{2, 4, 1, 64, 64, 16, false, false, true, avx2}, {P::P3, D::NbitsSpmdGemv}},
      {{2, 0, 2, 64, 64, 16, false, true, true, scalar}, {P::P3, D::Nbits2Rows}},
      {{4, 4, 1, 64, 64, 32, false, false, true, vnni}, {P::P4, D::Int4Q8Gemv}},
      {{4, 4, 1, 64, 64, 32, false, true, true, vnni}, {P::P6, D::Int8RowsSingle}},  // zp: not P4
      {{4, 4, 1, 64, 64, 64, false, false, true, amx}, {P::P6, D::Int8RowsSingle}},  // block 64
      {{4, 4, 1, 64, 64, 32, false, false, true, avx2}, {P::P5, D::Int4NibbleRows}},
      {{4, 4, 64, 64, 64, 32, false, true, true, avx2}, {P::P5, D::Int4NibbleRows}},
      {{4, 4, 65, 64, 64, 32, false, true, true, avx2}, {P::P6, D::Int8Rows}},
      {{4, 4, 15, 64, 64, 32, false, false, true, amx}, {P::P6, D::Int8Rows}},
      {{4, 4, 16, 64, 64, 32, false, false, true, amx}, {P::P6, D::AmxInt8}},
      {{4, 4, 16, 64, 64, 32, false, false, true, vnni}, {P::P6, D::Int8Rows}},
      {{4, 4, 1, 64, 64, 32, true, false, true, vnni}, {P::P7, D::Generic}},
      {{4, 1, 1, 64, 64, 32, false, false, true, avx2}, {P::P7, D::Generic}},
      {{4, 3, 8, 64, 64, 32, false, false, true, avx2}, {P::P7, D::Generic}},
      {{8, 0, 1, 64, 64, 32, false, true, true, avx2}, {P::P8, D::U8Gemv}},
      {{8, 2, 1, 64, 64, 32, false, true, true, avx2}, {P::P8, D::U8Gemv, true}},
      {{8, 2, 1, 64, 64, 32, true, true, true, avx2}, {P::P9, D::Generic}},
      {{8, 4, 2, 64, 64, 32, false, true, true, avx2}, {P::P9, D::Generic}},
  };
  unsetenv("TALVO_CPU_MM_INT4_GEBP");
  for (const auto& c : cases) {
    const NbitsPathFacts& f = c.facts;
    SCOPED_TRACE(::testing::Message() << "bits " << f.bits << " acc " << f.accuracy_level << " m "
                                      << f.m << " bs " << f.block_size << " tier "
                                      << static_cast<int>(f.cpu.isa_tier));
    NbitsPlan plan = choose_nbits_plan(f);
    EXPECT_EQ(static_cast<int>(plan.path), static_cast<int>(c.plan.path));
    EXPECT_EQ(static_cast<int>(plan.driver), static_cast<int>(c.plan.driver));
    // 8-bit activations follow TALVO_CPU_8BIT_ACT, read once; it is on here.
    EXPECT_EQ(plan.act8, c.plan.act8);
  }
}

TEST(MatMulNBitsPaths, Int4GebpSwitchIsReadAtEveryCall) {
  const NbitsPathFacts facts{4, 0, 8, 64, 64, 32, false, false, true, cpu_of(IsaTier::Avx2)};
  const struct {
    const char* value;
    NbitsDriver driver;
  } cases[] = {
      {"  OFF \t", NbitsDriver::Int4F32Gemv}, {"0", NbitsDriver::Int4F32Gemv},
      {"false", NbitsDriver::Int4GebpPrefill}, {"", NbitsDriver::Int4GebpPrefill},
      {"1", NbitsDriver::Int4GebpPrefill},
  };
  for (const auto& c : cases) {
    EnvSwitch env("TALVO_CPU_MM_INT4_GEBP", c.value);
    EXPECT_EQ(static_cast<int>(choose_nbits_plan(facts).driver), static_cast<int>(c.driver))
        << "'" << c.value << "'";
  }
}

// ---- every path computes the reference product -------------------------------------

struct PathCase {
  uint64_t bits;
  int64_t accuracy;
  uint64_t m, n, k, bs;
  bool zero_points, g_idx, bias;
  NbitsCpu cpu;
  NbitsPath path;
  NbitsDriver driver;
  bool b_strided = false;
};

// A view of `t` whose elements sit at every other byte of its storage.
// The view borrows the caller's dims and these strides and bytes.
struct Spread {
  std::vector<uint8_t> storage;
  std::vector<int64_t> strides;
  ep::TensorView view(const T& t) const {
    return ep::TensorView::over(t.dtype, t.dims, strides, storage.data(), storage.size());
  }
};
Spread spread(const T& t) {
  Spread s;
  s.storage.assign(t.bytes.size() * 2, 0xEE);
  for (size_t i = 0; i < t.bytes.size(); ++i) s.storage[2 * i] = t.bytes[i];
  s.strides = row_major(t.dims);
  for (int64_t& v : s.strides) v *= 2;
  return s;
}

void check_path_case(const PathCase& c, bool constant_weights) {
  CpuOverride cpu(c.cpu);
  QuantWeights w = random_weights(c.n, c.k, c.bits, c.bs, c.zero_points, c.g_idx, 7);
  const std::vector<float> a = random_floats(c.m * c.k, 8);
  const std::vector<float> bias = c.bias ? random_floats(c.n, 9) : std::vector<float>{};
  auto kernel = create(attrs_of(c.k, c.n, c.bits, c.bs, c.accuracy)).value();
  const bool flags[5] = {false, constant_weights, constant_weights, constant_weights, constant_weights};
  kernel->set_constant_inputs(flags);
  T at = f32({c.m, c.k}, a), bt = w.b_tensor(), st = w.scales_tensor();
  T zt = c.zero_points ? w.zp_tensor() : absent(), gt = c.g_idx ? w.g_idx_tensor() : absent();
  T biast = c.bias ? f32({c.n}, bias) : absent();
  Spread b_spread = spread(bt);
  std::vector<ep::TensorView> views{view(at), c.b_strided ? b_spread.view(bt) : view(bt), view(st),
                                    view(zt), view(gt), view(biast)};
  const auto* k = kernel->as_any().get<MatMulNBitsKernel>();
  NbitsPlan plan = k->plan_for(views);
  EXPECT_EQ(static_cast<int>(plan.path), static_cast<int>(c.path));
  EXPECT_EQ(static_cast<int>(plan.driver), static_cast<int>(c.driver));
  const std::vector<float> dequant = reference_dequant(w);
  Reference ref = reference_product(a, dequant, bias, c.m, c.n, c.k);
  // Paths that quantise the activations: int8 blocks, or int16 groups.
  if (c.bits == 4 && c.accuracy == 4 && !c.g_idx)
    add_quantisation_bound(ref, a, dequant, c.m, c.n, c.k, c.bs, 127.0);
  if (plan.act8) add_quantisation_bound(ref, a, dequant, c.m, c.n, c.k, std::min<uint64_t>(c.bs, 32), 32767.0);
  for (int round = 0; round < 2; ++round) {  // the second call reads the caches
    T y = out(DT::Float32, {c.m, c.n});
    std::vector<ep::TensorViewMut> outs{view_mut(y)};
    ASSERT_TRUE(kernel->execute(views, outs).is_ok());
    std::vector<float> got = values<float>(y);
    for (uint64_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], ref.y[i], ref.bound[i]) << "element " << i << " round " << round;
  }
}

TEST(MatMulNBitsPaths, EveryPathGivesTheReferenceProduct) {
  using P = NbitsPath;
  using D = NbitsDriver;
  const NbitsCpu scalar = cpu_of(IsaTier::Scalar), avx2 = cpu_of(IsaTier::Avx2),
                 vnni = cpu_of(IsaTier::AvxVnni), amx = cpu_of(IsaTier::Avx512Vnni, true);
  const PathCase cases[] = {
      {4, 0, 7, 37, 200, 32, true, false, true, avx2, P::P1, D::Int4GebpPrefill},
      {4, 0, 20, 19, 72, 16, false, false, false, avx2, P::P1, D::Int4GebpPrefill},
      {4, 0, 3, 21, 100, 32, true, false, true, avx2, P::P1, D::Int4F32Gemv},
      {4, 0, 1, 21, 100, 64, false, false, true, scalar, P::P1, D::Int4F32Gemv},
      {4, 0, 9, 18, 80, 16, true, false, true, avx2, P::P7, D::Generic, true},  // B strided
      {2, 0, 2, 17, 70, 16, true, true, true, avx2, P::P2, D::Generic},
      {2, 0, 1, 17, 70, 32, true, false, true, avx2, P::P3, D::NbitsSpmdGemv},
      {2, 4, 5, 17, 70, 16, false, false, false, scalar, P::P3, D::Nbits2Rows},
      {4, 4, 1, 33, 96, 32, false, false, true, vnni, P::P4, D::Int4Q8Gemv},
      {4, 4, 4, 33, 90, 32, true, false, true, avx2, P::P5, D::Int4NibbleRows},
      {4, 4, 1, 33, 90, 64, true, false, true, vnni, P::P6, D::Int8RowsSingle},
      {4, 4, 6, 33, 90, 16, false, false, true, vnni, P::P6, D::Int8Rows},
      {4, 4, 17, 33, 90, 32, true, false, true, amx, P::P6, D::AmxInt8},
      {4, 2, 3, 33, 90, 32, true, true, true, avx2, P::P7, D::Generic},
      {8, 0, 1, 35, 90, 32, true, false, true, avx2, P::P8, D::U8Gemv},
      {8, 4, 1, 35, 90, 16, false, false, false, avx2, P::P8, D::U8Gemv},
      {8, 0, 6, 35, 90, 32, true, false, true, avx2, P::P9, D::Generic},
      {8, 0, 2, 35, 90, 64, false, true, true, scalar, P::P9, D::Generic},
  };
  for (const PathCase& c : cases)
    for (bool constant : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(c.path) + 1 << " driver "
                                        << static_cast<int>(c.driver) << " constant " << constant);
      check_path_case(c, constant);
    }
}

TEST(MatMulNBitsExecute, ShapesAndElementTypesOfAandY) {
  QuantWeights w = random_weights(5, 48, 4, 16, false, false, 3);
  auto kernel = create(attrs_of(48, 5, 4, 16)).value();
  const std::vector<float> a = random_floats(48, 4);
  Reference ref = reference_product(a, reference_dequant(w), {}, 1, 5, 48);
  T bt = w.b_tensor(), st = w.scales_tensor();
  {  // A of rank 1 gives Y of shape [N].
    T at = f32({48}, a), y = out(DT::Float32, {5});
    ASSERT_EQ(fail_text(run(*kernel, {&at, &bt, &st}, {&y})), "(success)");
    std::vector<float> got = values<float>(y);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], ref.y[i], ref.bound[i]);
  }
  {  // Float16 A, scales and Y: Y is the f32 result rounded to nearest even.
    std::vector<uint16_t> ah(48), sh(w.scales.size());
    std::vector<float> a_back(48);
    for (int i = 0; i < 48; ++i) {
      ah[i] = f32_to_f16_value(a[i]);
      a_back[i] = f16_to_f32_value(ah[i]);
    }
    QuantWeights wh = w;
    for (size_t i = 0; i < sh.size(); ++i) {
      sh[i] = f32_to_f16_value(w.scales[i]);
      wh.scales[i] = f16_to_f32_value(sh[i]);
    }
    Reference rh = reference_product(a_back, reference_dequant(wh), {}, 1, 5, 48);
    T at = make(DT::Float16, {1, 48}, ah), sht = make(DT::Float16, {5 * 3}, sh);
    T y = out(DT::Float16, {1, 5});
    ASSERT_EQ(fail_text(run(*kernel, {&at, &bt, &sht}, {&y})), "(success)");
    std::vector<uint16_t> got = values<uint16_t>(y);
    for (int i = 0; i < 5; ++i) {
      const float r = static_cast<float>(rh.y[i]);
      // Within one f16 rounding of the exact product.
      EXPECT_NEAR(f16_to_f32_value(got[i]), r, std::abs(r) * 0.0005f + rh.bound[i] + 1e-6f);
    }
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
