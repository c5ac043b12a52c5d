// The vector and parallel paths of the row normalisations, softmax and the
// reductions give the bits of the scalar, single-threaded order: every row
// and every output position is still summed one element after the other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"
#include "dovra-ep-cpu/kernels/reduce/reduce.hpp"
#include "dovra-ep-cpu/task_runtime/task_pool.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool has_avx2() { return support::detected_isa_tier() >= support::IsaTier::Avx2; }

// Values with a sprinkling of the cases an order change would show: zeros
// of both signs, infinities and NaN (when `specials`), and a wide range of
// magnitudes so a reassociated sum rounds differently.
std::vector<float> values(size_t n, uint32_t seed, bool specials) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  std::uniform_int_distribution<int> e(-12, 12), pick(0, 199);
  std::vector<float> v(n);
  for (float& x : v) {
    x = std::ldexp(d(rng), e(rng));
    if (!specials) continue;
    switch (pick(rng)) {
      case 0: x = 0.0f; break;
      case 1: x = -0.0f; break;
      case 2: x = kInf; break;
      case 3: x = -kInf; break;
      case 4: x = kNaN; break;
      default: break;
    }
  }
  return v;
}

// Runs f with every parallel driver inline: inside a pool task body.
void serially(const std::function<void()>& f) {
  auto body = [&](uint64_t) { f(); };
  if (!task_runtime::global_task_pool().try_dispatch(1, body)) f();
}

// Runs f with the ISA tier capped at scalar.
void scalar_only(const std::function<void()>& f) {
  support::set_isa_cap_for_testing(support::IsaTier::Scalar);
  f();
  support::clear_isa_cap_for_testing();
}

// Bit for bit, except that any two NaNs match: which operand's payload a
// NaN result carries is the compiler's choice of operand order.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], 4) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
  return true;
}

TEST(LayerNormStats, EveryVariantGivesTheScalarBits) {
  for (uint64_t n : {1, 7, 8, 9, 31, 64, 333}) {
    for (uint64_t rows : {1, 5, 8, 15, 16, 17, 40}) {
      std::vector<float> x = values(rows * n, static_cast<uint32_t>(n * 100 + rows), rows == 17);
      std::vector<float> m0(rows), i0(rows);
      layer_norm_stats__scalar(x.data(), rows, n, 1e-5f, m0.data(), i0.data());
      for (const LayerNormVariant& v : layer_norm_variants()) {
        if (support::detected_isa_tier() < v.tier) continue;
        std::vector<float> m(rows, 7.0f), i(rows, 7.0f);
        v.stats(x.data(), rows, n, 1e-5f, m.data(), i.data());
        EXPECT_TRUE(same_bits(m, m0) && same_bits(i, i0)) << v.name << " n=" << n << " rows=" << rows;
      }
    }
  }
}

// A reduction over a layout: every kind, vector and scalar bodies, one and
// many threads.
struct ReduceCase {
  std::vector<uint64_t> dims;
  std::vector<uint8_t> mask;
};

TEST(ReduceBodies, VectorAndParallelPathsGiveTheScalarBits) {
  const ReduceCase cases[] = {
      {{37, 129}, {0, 1}},       // rows, small: serial
      {{700, 129}, {0, 1}},      // rows, parallel
      {{3, 50000}, {0, 1}},      // long rows
      {{70001}, {1}},            // one row
      {{129, 700}, {1, 0}},      // leading axis, kept lanes
      {{6, 40, 333}, {0, 1, 0}}, // middle axis
      {{2, 3, 5, 9}, {1, 0, 1, 0}},
  };
  const ReduceKind kinds[] = {ReduceKind::Sum, ReduceKind::Max, ReduceKind::Min, ReduceKind::Prod,
                              ReduceKind::SumSquare, ReduceKind::L1, ReduceKind::L2,
                              ReduceKind::LogSum, ReduceKind::LogSumExp, ReduceKind::Mean};
  uint32_t seed = 1;
  for (const ReduceCase& c : cases) {
    ReduceLayout layout = plan_reduce(c.dims, c.mask);
    for (bool specials : {false, true}) {
      std::vector<float> x = values(layout.elements, seed++, specials);
      // Products of many factors run to 0 or infinity; keep them near 1.
      std::vector<float> near_one(x.size());
      for (size_t i = 0; i < x.size(); ++i) near_one[i] = 1.0f + std::remainder(x[i], 1.0f) * 1e-3f;
      for (ReduceKind kind : kinds) {
        const std::vector<float>& in = kind == ReduceKind::Prod && !specials ? near_one : x;
        std::vector<float> want(layout.n_out), got(layout.n_out), serial(layout.n_out);
        scalar_only([&] { serially([&] { reduce_f32(kind, in.data(), layout, want.data()); }); });
        reduce_f32(kind, in.data(), layout, got.data());
        serially([&] { reduce_f32(kind, in.data(), layout, serial.data()); });
        EXPECT_TRUE(same_bits(got, want)) << int(kind) << " dims " << c.dims.size() << " " << c.dims[0];
        EXPECT_TRUE(same_bits(serial, want)) << int(kind) << " dims " << c.dims.size() << " " << c.dims[0];
      }
    }
  }
}

// ---- operators: one and many threads, scalar and vector bodies --------------

struct OpCase {
  const char* op;
  const char* domain;
  uint64_t opset;
  std::vector<std::vector<uint64_t>> input_dims;
  std::vector<std::vector<uint64_t>> output_dims;
  bool order_fixed;  // scalar and vector bodies must agree bit for bit
  std::map<std::string, Attr> attrs = {};
};

std::vector<std::vector<float>> run_op(const OpCase& c, const std::vector<std::vector<float>>& in) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = c.op;
  node.domain = c.domain;
  node.attributes = c.attrs;
  for (uint32_t i = 0; i < in.size(); ++i) node.inputs.emplace_back(ir::ValueId(i));
  for (uint32_t i = 0; i < c.output_dims.size(); ++i) node.outputs.emplace_back(ir::ValueId(10 + i));
  auto k = provider->create_kernel(node, {}, c.opset);
  EXPECT_TRUE(k) << c.op;
  if (!k) return {};
  auto strides = [](const std::vector<uint64_t>& d) {
    std::vector<int64_t> s(d.size());
    int64_t acc = 1;
    for (size_t i = d.size(); i-- > 0;) {
      s[i] = acc;
      acc *= static_cast<int64_t>(d[i]);
    }
    return s;
  };
  std::vector<std::vector<int64_t>> in_strides, out_strides;
  for (const auto& d : c.input_dims) in_strides.push_back(strides(d));
  for (const auto& d : c.output_dims) out_strides.push_back(strides(d));
  std::vector<ep::TensorView> views;
  for (size_t i = 0; i < in.size(); ++i)
    views.push_back(ep::TensorView::over(DT::Float32, c.input_dims[i], in_strides[i], in[i].data(), in[i].size() * 4));
  std::vector<std::vector<float>> outs;
  for (const auto& d : c.output_dims) {
    uint64_t n = 1;
    for (uint64_t v : d) n *= v;
    outs.emplace_back(n, kNaN);
  }
  std::vector<ep::TensorViewMut> ov;
  for (size_t i = 0; i < outs.size(); ++i)
    ov.push_back(ep::TensorViewMut::over(DT::Float32, c.output_dims[i], out_strides[i], outs[i].data(), outs[i].size() * 4));
  auto r = k.value()->execute(views, ov);
  EXPECT_TRUE(r) << c.op << ": " << (r ? "" : r.error().display());
  return outs;
}

TEST(NormFamilyOperators, ThreadsAndBodiesGiveTheSameBits) {
  const uint64_t rows = 300, h = 259;
  const std::vector<uint64_t> x{3, 100, h}, p{h}, stat{3, 100, 1};
  const OpCase cases[] = {
      {"LayerNormalization", "", 17, {x, p, p}, {x, stat, stat}, true},
      {"SkipLayerNormalization", "com.microsoft", 1, {x, x, p, p, p}, {x, stat, stat, x}, true},
      {"RMSNormalization", "", 23, {x, p}, {x}, true},
      {"SimplifiedLayerNormalization", "com.microsoft", 1, {x, p}, {x, stat}, true},
      {"SkipSimplifiedLayerNormalization", "com.microsoft", 1, {x, x, p, p}, {x, stat, stat, x}, true},
      {"Softmax", "", 13, {x}, {x}, false},
      {"Softmax", "", 13, {{rows, 3, 64}}, {{rows, 3, 64}}, false, {{"axis", Attr{int64_t{1}}}}},
      {"LogSoftmax", "", 13, {x}, {x}, true},
  };
  uint32_t seed = 50;
  for (const OpCase& c : cases) {
    std::vector<std::vector<float>> in;
    for (const auto& d : c.input_dims) {
      uint64_t n = 1;
      for (uint64_t v : d) n *= v;
      in.push_back(values(n, seed++, false));
    }
    in[0][17] = kNaN;  // one NaN row
    std::vector<std::vector<float>> parallel = run_op(c, in), serial, scalar;
    serially([&] { serial = run_op(c, in); });
    for (size_t i = 0; i < parallel.size(); ++i)
      EXPECT_TRUE(same_bits(parallel[i], serial[i])) << c.op << " output " << i;
    if (!c.order_fixed || !has_avx2()) continue;
    scalar_only([&] { scalar = run_op(c, in); });
    for (size_t i = 0; i < parallel.size(); ++i)
      EXPECT_TRUE(same_bits(parallel[i], scalar[i])) << c.op << " scalar output " << i;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
