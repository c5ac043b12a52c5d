// MatMul, Gemm, FusedGemm and FusedMatMulBias built through the CPU
// provider's registry and run on views over test buffers, for every ISA
// tier the machine has, against a double-precision reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/prepared_weights.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;

// A tensor held as bytes of its element type, with row-major strides.
struct Tensor {
  DT dtype;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  std::vector<uint8_t> bytes;
  std::vector<float> values;  // the exact values stored (after narrowing)
};

uint64_t count(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

using kernel_test::row_major;

Tensor make(DT dtype, std::vector<uint64_t> dims, uint32_t seed) {
  Tensor t{dtype, dims, row_major(dims), {}, {}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  uint64_t n = count(dims);
  for (uint64_t i = 0; i < n; ++i) {
    float v = d(rng);
    auto put = [&](const void* p, size_t size) {
      auto* b = static_cast<const uint8_t*>(p);
      t.bytes.insert(t.bytes.end(), b, b + size);
    };
    if (dtype == DT::Float16) { uint16_t h = f32_to_f16_value(v); v = f16_to_f32_value(h); put(&h, 2); }
    else if (dtype == DT::BFloat16) { uint16_t h = f32_to_bf16_value(v); v = bf16_to_f32_value(h); put(&h, 2); }
    else if (dtype == DT::Float64) { double x = v; put(&x, 8); }
    else put(&v, 4);
    t.values.push_back(v);
  }
  if (t.bytes.empty()) t.bytes.push_back(0);  // an empty tensor still has an address
  return t;
}

ep::TensorView view(const Tensor& t) {
  return ep::TensorView::over(t.dtype, t.dims, t.strides, t.bytes.data(), t.bytes.size());
}

// An output of `dtype` filled with NaN so unwritten elements show.
Tensor nan_output(DT dtype, std::vector<uint64_t> dims) {
  Tensor t{dtype, dims, row_major(dims), {}, {}};
  uint64_t size = dtype == DT::Float64 ? 8 : (dtype == DT::Float32 ? 4 : 2);
  t.bytes.assign(std::max<uint64_t>(count(dims) * size, 1), 0xff);
  return t;
}

std::vector<float> read_back(const Tensor& t) {
  std::vector<float> v(count(t.dims));
  for (size_t i = 0; i < v.size(); ++i) {
    const uint8_t* p = t.bytes.data();
    if (t.dtype == DT::Float32) std::memcpy(&v[i], p + 4 * i, 4);
    else if (t.dtype == DT::Float64) { double d; std::memcpy(&d, p + 8 * i, 8); v[i] = static_cast<float>(d); }
    else { uint16_t h; std::memcpy(&h, p + 2 * i, 2); v[i] = t.dtype == DT::Float16 ? f16_to_f32_value(h) : bf16_to_f32_value(h); }
  }
  return v;
}

std::unique_ptr<ep::Kernel> build(const char* op, const char* domain,
                                  std::map<std::string, Attr> attrs = {}) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.domain = domain;
  node.attributes = std::move(attrs);
  auto k = provider->create_kernel(node, {}, 13);
  EXPECT_TRUE(k.is_ok()) << (k.is_ok() ? "" : k.error().display());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

ep::EpResult<void> run(const ep::Kernel& k, std::vector<const Tensor*> in, Tensor& out) {
  std::vector<ep::TensorView> views;
  for (const Tensor* t : in) views.push_back(view(*t));
  ep::TensorViewMut o = ep::TensorViewMut::over(out.dtype, out.dims, out.strides, out.bytes.data(),
                                                out.bytes.size());
  return k.execute(views, std::span<ep::TensorViewMut>(&o, 1));
}

// Numpy MatMul in double; returns values and magnitude sums.
struct Ref { std::vector<double> v, mag; std::vector<uint64_t> dims; };
Ref ref_matmul(const Tensor& a, const Tensor& b) {
  std::vector<uint64_t> ad = a.dims, bd = b.dims;
  bool a1 = ad.size() == 1, b1 = bd.size() == 1;
  if (a1) ad.insert(ad.begin(), 1);
  if (b1) bd.push_back(1);
  uint64_t m = ad[ad.size() - 2], k = ad.back(), n = bd.back();
  std::vector<uint64_t> ab(ad.begin(), ad.end() - 2), bb(bd.begin(), bd.end() - 2);
  size_t r = std::max(ab.size(), bb.size());
  while (ab.size() < r) ab.insert(ab.begin(), 1);
  while (bb.size() < r) bb.insert(bb.begin(), 1);
  std::vector<uint64_t> ob(r);
  for (size_t i = 0; i < r; ++i) ob[i] = ab[i] == 1 ? bb[i] : ab[i];
  Ref out;
  uint64_t batches = count(ob);
  out.v.assign(batches * m * n, 0.0);
  out.mag.assign(batches * m * n, 0.0);
  std::vector<uint64_t> idx(r, 0);
  for (uint64_t t = 0; t < batches; ++t) {
    uint64_t ao = 0, bo = 0;
    for (size_t i = 0; i < r; ++i) {
      ao = ao * ab[i] + (ab[i] == 1 ? 0 : idx[i]);
      bo = bo * bb[i] + (bb[i] == 1 ? 0 : idx[i]);
    }
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t j = 0; j < n; ++j)
        for (uint64_t p = 0; p < k; ++p) {
          double x = double{a.values[ao * m * k + i * k + p]} * b.values[bo * k * n + p * n + j];
          out.v[t * m * n + i * n + j] += x;
          out.mag[t * m * n + i * n + j] += std::fabs(x);
        }
    for (size_t i = r; i-- > 0;) { if (++idx[i] < ob[i]) break; idx[i] = 0; }
  }
  out.dims = ob;
  if (!a1) out.dims.push_back(m);
  if (!b1) out.dims.push_back(n);
  return out;
}

// f32 accumulation error plus the output's own rounding.
double tolerance(DT out, double ref, double mag) {
  double rounding = out == DT::Float16 ? 1.0 / 1024 : out == DT::BFloat16 ? 1.0 / 128 : 0.0;
  return 2e-6 * mag + rounding * std::fabs(ref) + 1e-6;
}

void expect_matches(const Tensor& out, const std::vector<double>& v, const std::vector<double>& mag,
                    const std::string& what) {
  std::vector<float> got = read_back(out);
  ASSERT_EQ(got.size(), v.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], v[i], tolerance(out.dtype, v[i], mag[i])) << what << " at " << i;
}

const support::IsaTier kTiers[] = {support::IsaTier::Scalar, support::IsaTier::Avx2};

struct TierCap {
  explicit TierCap(support::IsaTier t) { support::set_isa_cap_for_testing(t); }
  ~TierCap() { support::clear_isa_cap_for_testing(); }
};

TEST(GemmOps, MatMulShapesAndTypesMatchReferenceOnEveryTier) {
  const struct { std::vector<uint64_t> a, b; } shapes[] = {
      {{5}, {5, 3}}, {{4, 5}, {5}}, {{7}, {7}}, {{2, 1, 3, 4}, {5, 4, 6}}, {{1, 300}, {300, 70}},
      {{33, 17}, {17, 1}}, {{0, 4}, {4, 3}}, {{3, 0}, {0, 5}}, {{2, 0, 3}, {3, 2}},
      {{13, 64}, {64, 130}}, {{3, 1, 8}, {8, 1050}}};
  const DT types[] = {DT::Float32, DT::Float16, DT::BFloat16, DT::Float64};
  for (support::IsaTier tier : kTiers) {
    if (support::detected_isa_tier() < tier) continue;
    TierCap cap(tier);
    for (const auto& s : shapes)
      for (DT ta : types)
        for (DT tb : {ta, DT::Float32}) {
          Tensor a = make(ta, s.a, 11), b = make(tb, s.b, 12);
          Ref ref = ref_matmul(a, b);
          for (DT to : {DT::Float32, ta}) {
            auto k = build("MatMul", "");
            Tensor out = nan_output(to, ref.dims);
            auto r = run(*k, {&a, &b}, out);
            ASSERT_TRUE(r.is_ok()) << r.error().display();
            expect_matches(out, ref.v, ref.mag,
                           fmt::format("tier {} {}x{} types {} {} -> {}", int(tier), s.a.size(),
                                       s.b.size(), ir::data_type_name(ta), ir::data_type_name(tb),
                                       ir::data_type_name(to)));
          }
        }
  }
}

TEST(GemmOps, ConstantWeightsAreConvertedOnceAndNeverServedStale) {
  for (DT t : {DT::Float16, DT::BFloat16, DT::Float32}) {
    auto k = build("MatMul", "");
    const bool flags[] = {false, true};
    k->set_constant_inputs(flags);
    Tensor a = make(DT::Float32, {1, 64}, 1), b = make(t, {64, 40}, 2);
    for (int round = 0; round < 3; ++round) {
      if (round == 2) b = make(t, {64, 40}, 3);  // other contents, possibly same address
      Ref ref = ref_matmul(a, b);
      Tensor out = nan_output(DT::Float32, ref.dims);
      ASSERT_TRUE(run(*k, {&a, &b}, out).is_ok());
      expect_matches(out, ref.v, ref.mag, "constant round " + std::to_string(round));
    }
  }
}

TEST(GemmOps, MatMulErrorsCarryTheirTexts) {
  auto k = build("MatMul", "");
  Tensor a = make(DT::Float32, {2, 3}, 1), b = make(DT::Float32, {4, 5}, 2), s = make(DT::Float32, {}, 3);
  Tensor out = nan_output(DT::Float32, {2, 5});
  EXPECT_EQ(run(*k, {&a, &b}, out).error().display(),
            "kernel execution failed: MatMul: inner dims disagree (3 vs 4)");
  EXPECT_EQ(run(*k, {&a}, out).error().display(),
            "kernel execution failed: MatMul: expected 2..=2 inputs, got 1");
  EXPECT_EQ(run(*k, {&s, &b}, out).error().display(),
            "kernel execution failed: MatMul: operands must be at least 1-D");
  Tensor a2 = make(DT::Float32, {2, 2, 4}, 1), b2 = make(DT::Float32, {3, 4, 5}, 2);
  EXPECT_EQ(run(*k, {&a2, &b2}, out).error().display(), "broadcast incompatible: [2] vs [3]");
  Tensor ai = make(DT::Float32, {2, 4}, 1);
  ai.dtype = DT::Int32;
  Tensor b4 = make(DT::Float32, {4, 5}, 2);
  EXPECT_NE(run(*k, {&ai, &b4}, out).error().display().find("unsupported element type Int32"),
            std::string::npos);
}

struct GemmCase {
  float alpha, beta;
  bool ta, tb;
  std::vector<uint64_t> c_dims;  // empty vector with has_c=false: no C
  bool has_c;
};

// Y = alpha * op(A) op(B) + beta * C in double.
Ref ref_gemm(const Tensor& a, const Tensor& b, const Tensor* c, const GemmCase& g, uint64_t m,
             uint64_t k, uint64_t n) {
  Ref r{std::vector<double>(m * n, 0.0), std::vector<double>(m * n, 0.0), {m, n}};
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < n; ++j) {
      for (uint64_t p = 0; p < k; ++p) {
        double x = double{a.values[g.ta ? p * m + i : i * k + p]} * b.values[g.tb ? j * k + p : p * n + j];
        r.v[i * n + j] += x;
        r.mag[i * n + j] += std::fabs(x);
      }
      r.v[i * n + j] *= g.alpha;
      r.mag[i * n + j] *= std::fabs(g.alpha);
      if (c && g.beta != 0.0f) {
        const auto& cd = c->dims;
        uint64_t ci = cd.size() == 2 ? (cd[0] == 1 ? 0 : i) * cd[1] + (cd[1] == 1 ? 0 : j)
                    : cd.size() == 1 ? (cd[0] == 1 ? 0 : j) : 0;
        r.v[i * n + j] += double{c->values[ci]} * g.beta;
        r.mag[i * n + j] += std::fabs(c->values[ci] * g.beta);
      }
    }
  return r;
}

TEST(GemmOps, GemmHonoursAlphaBetaTranspositionsAndBroadcastC) {
  const GemmCase cases[] = {
      {1, 1, false, false, {}, false},       {0.5f, 2, true, false, {5}, true},
      {1, 1, false, true, {4, 1}, true},     {-1, 0.25f, true, true, {1}, true},
      {1, 1, false, true, {}, true},         {2, 0, false, false, {7, 7}, true}};
  const struct { uint64_t m, k, n; } dims[] = {{4, 3, 5}, {1, 64, 5}, {4, 0, 5}, {70, 33, 5}};
  for (support::IsaTier tier : kTiers) {
    if (support::detected_isa_tier() < tier) continue;
    TierCap cap(tier);
    for (DT t : {DT::Float32, DT::Float16, DT::BFloat16})
      for (const auto& d : dims)
        for (const GemmCase& g : cases) {
          if (g.has_c && !g.c_dims.empty() && g.c_dims.size() == 2 && g.c_dims[0] == 4 && d.m != 4) continue;
          if (g.has_c && g.c_dims.size() == 1 && g.c_dims[0] == 5 && d.n != 5) continue;
          Tensor a = make(t, g.ta ? std::vector<uint64_t>{d.k, d.m} : std::vector<uint64_t>{d.m, d.k}, 21);
          Tensor b = make(t, g.tb ? std::vector<uint64_t>{d.n, d.k} : std::vector<uint64_t>{d.k, d.n}, 22);
          Tensor c = make(DT::Float32, g.c_dims, 23);
          auto k = build("Gemm", "", {{"alpha", Attr{g.alpha}}, {"beta", Attr{g.beta}},
                                      {"transA", Attr{int64_t{g.ta}}}, {"transB", Attr{int64_t{g.tb}}}});
          const bool constant[] = {false, true};
          k->set_constant_inputs(constant);
          std::vector<const Tensor*> in{&a, &b};
          if (g.has_c) in.push_back(&c);
          Ref ref = ref_gemm(a, b, g.has_c ? &c : nullptr, g, d.m, d.k, d.n);
          for (int round = 0; round < 2; ++round) {  // the second run uses the prepared weight
            Tensor out = nan_output(DT::Float32, {d.m, d.n});
            auto r = run(*k, in, out);
            ASSERT_TRUE(r.is_ok()) << r.error().display();
            expect_matches(out, ref.v, ref.mag, fmt::format("gemm tier {} {} m{} k{} n{} ta{} tb{} a{} b{}",
                           int(tier), ir::data_type_name(t), d.m, d.k, d.n, g.ta, g.tb, g.alpha, g.beta));
          }
        }
  }
}

// One row of A over a constant weight of 64 columns or more walks the
// weight's packed panels (a transB weight packed from its stored form); the
// bits are those of the same product over a weight that is not constant,
// which reads it as stored. Narrower weights read it as stored either way,
// and no packed copy is built for them: `copies` is what the constant
// kernel adds to the f32 prepared-weight cache on the SIMD tier (a narrow
// transB weight keeps its transposed copy).
TEST(GemmOps, OneRowOverAConstantWeightGivesTheStoredWeightsBits) {
  const struct {
    const char* op;
    const char* domain;
    bool trans_b;
    std::vector<uint64_t> a;
    uint64_t n, copies;
  } cases[] = {{"MatMul", "", false, {1, 300}, 261, 1},
               {"MatMul", "", false, {5}, 17, 0},
               {"MatMul", "", false, {3, 1, 64}, 1050, 1},
               {"Gemm", "", true, {1, 300}, 261, 1},
               {"Gemm", "", true, {1, 7}, 65, 1},
               {"Gemm", "", true, {1, 9}, 33, 1},
               {"Gemm", "", false, {1, 13}, 100, 1},
               {"Gemm", "", false, {1, 13}, 40, 0},
               {"FusedMatMulBias", "com.microsoft", false, {2, 1, 40}, 88, 1}};
  for (support::IsaTier tier : kTiers) {
    if (support::detected_isa_tier() < tier) continue;
    TierCap cap(tier);
    for (const auto& c : cases) {
      const uint64_t k = c.a.back();
      Tensor a = make(DT::Float32, c.a, 61), bias = make(DT::Float32, {c.n}, 63);
      Tensor b = make(DT::Float32, c.trans_b ? std::vector<uint64_t>{c.n, k}
                                             : std::vector<uint64_t>{k, c.n}, 62);
      std::vector<const Tensor*> in{&a, &b};
      if (std::string(c.op) == "FusedMatMulBias") in.push_back(&bias);
      std::vector<uint64_t> out_dims(c.a.begin(), c.a.end() - 1);
      out_dims.push_back(c.n);
      std::vector<float> stored;
      for (bool constant : {false, true}) {
        std::map<std::string, Attr> attrs;
        if (std::string(c.op) == "Gemm") attrs["transB"] = Attr{int64_t{c.trans_b}};
        auto kernel = build(c.op, c.domain, attrs);
        const bool flags[] = {false, constant, false};
        kernel->set_constant_inputs(std::span<const bool>(flags, in.size()));
        const uint64_t cached = gemm::prepared_weight_cache_size_f32();
        for (int round = 0; round < 2; ++round) {  // the second reads the kept panels
          Tensor out = nan_output(DT::Float32, out_dims);
          auto r = run(*kernel, in, out);
          ASSERT_TRUE(r.is_ok()) << r.error().display();
          std::vector<float> got = read_back(out);
          if (!constant && round == 0) stored = got;
          for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(stored[i]))
                << c.op << " tier " << int(tier) << " k=" << k << " n=" << c.n
                << " constant=" << constant << " at " << i;
        }
        if (constant && tier == support::IsaTier::Avx2)
          EXPECT_EQ(gemm::prepared_weight_cache_size_f32() - cached, c.copies)
              << c.op << " n=" << c.n;
      }
    }
  }
}

TEST(GemmOps, GemmRefusesWhatItCannotRun) {
  auto k = build("Gemm", "");
  Tensor a = make(DT::Float32, {2, 3}, 1), b = make(DT::Float32, {4, 5}, 2), c = make(DT::Float32, {3}, 3);
  Tensor b3 = make(DT::Float32, {3, 5}, 2), a1 = make(DT::Float32, {3}, 1);
  Tensor out = nan_output(DT::Float32, {2, 5});
  EXPECT_EQ(run(*k, {&a, &b}, out).error().display(),
            "kernel execution failed: Gemm: inner dims disagree (3 vs 4)");
  EXPECT_EQ(run(*k, {&a1, &b3}, out).error().display(),
            "kernel execution failed: Gemm: A and B must be 2-D, got 1 and 2");
  EXPECT_EQ(run(*k, {&a, &b3, &c}, out).error().display(), "broadcast incompatible: [3] vs [2, 5]");
}

TEST(GemmOps, FusedGemmHonoursItsAttributesOrRefusesThem) {
  Tensor a = make(DT::Float32, {3, 4}, 31), b = make(DT::Float32, {4, 5}, 32), c = make(DT::Float32, {5}, 33);
  Tensor bt = make(DT::Float32, {5, 4}, 32);
  const struct { const char* act; float alpha, beta; bool tb; } cases[] = {
      {nullptr, 1, 1, false}, {"Relu", 2, 0.5f, false}, {"LeakyRelu", 1, 1, true},
      {"Sigmoid", 1, 1, false}, {"Tanh", -1, 1, true}};
  for (const auto& cs : cases) {
    std::map<std::string, Attr> attrs{{"alpha", Attr{cs.alpha}}, {"beta", Attr{cs.beta}},
                                      {"transB", Attr{int64_t{cs.tb}}}};
    if (cs.act) attrs["activation"] = Attr{std::string(cs.act)};
    if (cs.act && std::string(cs.act) == "LeakyRelu") attrs["activation_alpha"] = Attr{0.1f};
    auto k = build("FusedGemm", "com.microsoft", attrs);
    Tensor out = nan_output(DT::Float32, {3, 5});
    ASSERT_TRUE(run(*k, {&a, cs.tb ? &bt : &b, &c}, out).is_ok());
    GemmCase g{cs.alpha, cs.beta, false, cs.tb, {5}, true};
    Ref ref = ref_gemm(a, cs.tb ? bt : b, &c, g, 3, 4, 5);
    std::string act = cs.act ? cs.act : "Relu";
    for (double& v : ref.v) {
      if (act == "Relu") v = v < 0 ? 0 : v;
      else if (act == "LeakyRelu") v = v < 0 ? v * double{0.1f} : v;
      else if (act == "Sigmoid") v = 1 / (1 + std::exp(-v));
      else v = std::tanh(v);
    }
    expect_matches(out, ref.v, ref.mag, act);
  }
  static auto provider = cpu_provider_new();
  auto refused = [&](std::map<std::string, Attr> attrs) {
    ir::Node node;
    node.op_type = "FusedGemm";
    node.domain = "com.microsoft";
    node.attributes = std::move(attrs);
    return provider->create_kernel(node, {}, 1).error().display();
  };
  EXPECT_EQ(refused({{"activation", Attr{std::string("Gelu")}}}),
            "kernel execution failed: FusedGemm: activation \"Gelu\" is not supported (supported: "
            "Relu, LeakyRelu, Sigmoid, Tanh)");
  EXPECT_EQ(refused({{"activation_alpha", Attr{0.2f}}}),
            "kernel execution failed: FusedGemm: attribute 'activation_alpha' is not used by "
            "activation Relu");
  auto k = build("FusedGemm", "com.microsoft", {{"transA", Attr{int64_t{1}}}});
  Tensor a3 = make(DT::Float32, {2, 4, 3}, 1);
  Tensor out = nan_output(DT::Float32, {2, 3, 5});
  EXPECT_EQ(run(*k, {&a3, &b, &c}, out).error().display(),
            "kernel execution failed: FusedGemm: transA and transB need 2-D A and B, got 3 and 2");
}

// The Relu and LeakyRelu epilogues run 8 lanes at a time on wide outputs;
// every tier must give the scalar formula's bits on the fused product, tail
// lanes, negatives and a NaN row included.
TEST(GemmOps, FusedGemmReluEpiloguesGiveTheScalarFormulasBits) {
  Tensor a = make(DT::Float32, {5, 7}, 51), b = make(DT::Float32, {7, 37}, 52);
  Tensor bias = make(DT::Float32, {37}, 53);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(a.bytes.data() + 4 * 2 * 7, &nan, 4);  // row 2 comes out NaN
  const struct { const char* act; float alpha; } cases[] = {{"Relu", 0}, {"LeakyRelu", 0.3f}};
  for (support::IsaTier tier : kTiers) {
    if (support::detected_isa_tier() < tier) continue;
    TierCap cap(tier);
    Tensor sum = nan_output(DT::Float32, {5, 37});
    ASSERT_TRUE(run(*build("FusedMatMulBias", "com.microsoft"), {&a, &b, &bias}, sum).is_ok());
    std::vector<float> y = read_back(sum);
    for (const auto& cs : cases) {
      std::map<std::string, Attr> attrs{{"activation", Attr{std::string(cs.act)}}};
      if (cs.alpha != 0) attrs["activation_alpha"] = Attr{cs.alpha};
      Tensor out = nan_output(DT::Float32, {5, 37});
      ASSERT_TRUE(run(*build("FusedGemm", "com.microsoft", attrs), {&a, &b, &bias}, out).is_ok());
      std::vector<float> got = read_back(out);
      for (size_t i = 0; i < y.size(); ++i) {
        float want = y[i];
        if (want < 0.0f) want = cs.alpha == 0 ? 0.0f : want * cs.alpha;
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want))
            << cs.act << " tier " << int(tier) << " element " << i;
      }
    }
  }
}

// The bias (and activation) land on each block of the product as the
// threads finish it: every element exactly once, with the bits of the
// plain product followed by bias + y. Shapes cover the row-vector path, a
// product split over many column and row blocks, a shared weight across a
// batch, and a narrow tail of columns.
TEST(GemmOps, FusedBiasEpilogueGivesTheProductThenBiasBits) {
  const std::vector<std::vector<uint64_t>> a_shapes = {{1, 96}, {200, 64}, {3, 50, 64}, {37, 64}};
  const uint64_t widths[] = {300, 300, 130, 21};
  for (size_t c = 0; c < a_shapes.size(); ++c) {
    const uint64_t k = a_shapes[c].back(), n = widths[c];
    Tensor a = make(DT::Float32, a_shapes[c], 71), b = make(DT::Float32, {k, n}, 72);
    Tensor bias = make(DT::Float32, {n}, 73);
    std::vector<uint64_t> out_dims(a_shapes[c].begin(), a_shapes[c].end() - 1);
    out_dims.push_back(n);
    Tensor plain = nan_output(DT::Float32, out_dims);
    ASSERT_TRUE(run(*build("MatMul", ""), {&a, &b}, plain).is_ok());
    std::vector<float> want = read_back(plain);
    for (size_t i = 0; i < want.size(); ++i) want[i] = bias.values[i % n] + want[i];
    Tensor fused = nan_output(DT::Float32, out_dims);
    ASSERT_TRUE(run(*build("FusedMatMulBias", "com.microsoft"), {&a, &b, &bias}, fused).is_ok());
    std::vector<float> got = read_back(fused);
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * 4)) << "case " << c;
    if (a_shapes[c].size() != 2) continue;
    Tensor relu = nan_output(DT::Float32, out_dims);
    ASSERT_TRUE(run(*build("FusedGemm", "com.microsoft"), {&a, &b, &bias}, relu).is_ok());
    got = read_back(relu);
    for (float& v : want) v = 0.0f > v ? 0.0f : v;
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * 4)) << "relu case " << c;
  }
}

TEST(GemmOps, FusedMatMulBiasRowAndBroadcastBias) {
  Tensor a = make(DT::Float32, {2, 3, 4}, 41), b = make(DT::Float32, {4, 5}, 42);
  for (std::vector<uint64_t> bias_dims : {std::vector<uint64_t>{5}, std::vector<uint64_t>{3, 5},
                                          std::vector<uint64_t>{3, 1}}) {
    Tensor bias = make(DT::Float32, bias_dims, 43);
    Ref ref = ref_matmul(a, b);
    for (uint64_t i = 0; i < ref.v.size(); ++i) {
      uint64_t row = (i / 5) % 3, col = i % 5;
      uint64_t bi = bias_dims.size() == 1 ? col : bias_dims[1] == 1 ? row : row * 5 + col;
      ref.v[i] += bias.values[bi];
    }
    for (DT to : {DT::Float32, DT::Float16}) {
      auto k = build("FusedMatMulBias", "com.microsoft");
      Tensor out = nan_output(to, {2, 3, 5});
      ASSERT_TRUE(run(*k, {&a, &b, &bias}, out).is_ok());
      expect_matches(out, ref.v, ref.mag, "fused matmul bias");
    }
  }
}

TEST(GemmOps, AdmissionRefusesUnsupportedNodesUpFront) {
  auto provider = cpu_provider_new();
  ir::Node node;
  node.op_type = "MatMul";
  const DT types[] = {DT::Int32, DT::Float32};
  std::vector<std::vector<ir::Dim>> shapes(2);
  auto refusal = provider->compile_kernel(node, 13, shapes, types, {});
  ASSERT_TRUE(refusal.is_err());
  EXPECT_NE(refusal.error().find("MatMul: unsupported element type Int32"), std::string::npos);
  const DT floats[] = {DT::Float16, DT::Float16};
  EXPECT_TRUE(provider->compile_kernel(node, 13, shapes, floats, {}).is_ok());
  node.op_type = "FusedGemm";
  node.domain = "com.microsoft";
  node.attributes["activation"] = Attr{std::string("Elu")};
  EXPECT_TRUE(provider->compile_kernel(node, 1, shapes, floats, {}).is_err());
}

}  // namespace
}  // namespace dovra::ep_cpu
