// Prepared-weight placement. Outside decode mode a prepared form keeps the
// vectors it was built in (nothing is copied). In decode mode every vector is
// copied through the decode pool by weight rows, one pool dispatch each, and
// every MatMulNBits path that reads a prepared form gives the same bits with
// and without that copy: in child processes with 1, 2 and 8 decode threads,
// whose results must also agree with each other.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../task_runtime/child_counts.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/form_cache.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/prepared_forms.hpp"
#include "dovra-ep-cpu/ops/matmul_nbits.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/decode_mode.hpp"
#include "nbits_kernel_support.hpp"
#include "nbits_test_weights.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace nbits_test;
using DT = ir::DataType;
using nbits::IsaTier;
using nbits::NbitsCpu;
namespace tr = task_runtime;

constexpr const char* kChildSwitch = "DOVRA_NBITS_PLACEMENT_CHILD";

// ---- outside decode mode ----------------------------------------------------------

TEST(NbitsPlacement, OutsideDecodeModeFormsKeepTheVectorsTheyWereBuiltIn) {
  QuantWeights w = random_weights(6, 70, 4, 32, true, false, 3);
  const T b = w.b_tensor(), s = w.scales_tensor(), z = w.zp_tensor();
  const ep::TensorView vb = view(b), vs = view(s), vz = view(z);
  const nbits::NbitsWeightInputs in{&vb, &vs, &vz, nullptr};
  const nbits::NbitsGeometry g{70, 6, 4, 32};
  nbits::Int8PrepackedWeights form = nbits::build_int8_prepack(g, in).value();
  const void* before[3] = {form.weights.data(), form.scales.data(), form.block_sums.data()};
  nbits::Int8PrepackedWeights placed = nbits::place_int8_prepack(std::move(form), g.n);
  const void* after[3] = {placed.weights.data(), placed.scales.data(), placed.block_sums.data()};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i], before[i]) << "vector " << i;
  EXPECT_FALSE(placed.weights.placed() || placed.scales.placed() || placed.block_sums.placed());

  std::vector<float> rows(6 * 70, 1.5f);
  const float* data = rows.data();
  nbits::PreparedBuffer<float> kept = nbits::place_dequant_rows(std::move(rows), 6);
  EXPECT_EQ(kept.data(), data);
  EXPECT_FALSE(kept.placed());
}

// ---- in decode mode, per decode thread count ---------------------------------------

// The prepared form a path reads, by its cache.
enum class Form { DequantNk, Packed, PackedInt4, Int8Prepack, U8Prepack };

struct PlacementCase {
  const char* name;
  uint64_t bits;
  int64_t accuracy;
  uint64_t m, bs;
  bool zero_points, g_idx;
  IsaTier tier;
  Form form;
  uint64_t vectors;  // in that form
};

// Large enough for the column split at 8 threads (8,192 weight bytes each).
constexpr uint64_t kN = 512, kK = 512;

const PlacementCase kCases[] = {
    {"dequant_nk", 2, 0, 1, 16, true, true, IsaTier::Avx2, Form::DequantNk, 1},
    {"packed_2bit", 2, 0, 1, 32, true, false, IsaTier::Avx2, Form::Packed, 3},
    {"packed_int4", 4, 4, 1, 32, false, false, IsaTier::AvxVnni, Form::PackedInt4, 2},
    {"packed_nibble", 4, 4, 1, 32, true, false, IsaTier::Avx2, Form::Packed, 3},
    {"int8_single", 4, 4, 1, 64, true, false, IsaTier::AvxVnni, Form::Int8Prepack, 3},
    {"int8_rows", 4, 4, 16, 16, false, false, IsaTier::AvxVnni, Form::Int8Prepack, 3},
    {"u8", 8, 0, 1, 32, true, false, IsaTier::Avx2, Form::U8Prepack, 3},
};

// How many of the cached form's vectors are first-touch copies.
uint64_t placed_vectors(const MatMulNBitsKernel& k, Form form, const nbits::NbitsWeightInputs& in) {
  const nbits::WeightInputsIdentity id = nbits::WeightInputsIdentity::of(in);
  nbits::NbitsFormCaches& c = k.caches();
  switch (form) {
    case Form::DequantNk: {
      auto f = c.dequant_nk.get(id);
      return f && f->placed();
    }
    case Form::Packed: {
      auto f = c.packed.get(id);
      if (!f) return 0;
      return f->b.placed() + f->scales.placed() + (f->zero_points && f->zero_points->placed());
    }
    case Form::PackedInt4: {
      auto f = c.packed_int4.get(id);
      return f ? f->b.placed() + f->scales.placed() : 0;
    }
    case Form::Int8Prepack: {
      // Several rows on AVX2 read the column tiles made from it instead.
      if (auto t = c.int8_column_tiles.get(id))
        return t->tiles.placed() + t->scales.placed() + t->offsets.placed();
      auto f = c.int8_prepack.get(id);
      return f ? f->weights.placed() + f->scales.placed() + f->block_sums.placed() : 0;
    }
    case Form::U8Prepack: {
      auto f = c.u8_prepack.get(id);
      if (!f) return 0;
      return f->weights.placed() + f->scales.placed() + (f->zero_points && f->zero_points->placed());
    }
  }
  return 0;
}

uint64_t fnv1a(const std::vector<float>& v) {
  uint64_t h = 1469598103934665603ull;
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t i = 0; i < v.size() * sizeof(float); ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void print(const std::string& key, uint64_t v) {
  std::printf("%s %llu\n", key.c_str(), static_cast<unsigned long long>(v));
}

// Runs in the child only: for every case, a kernel with constant weights
// outside decode mode and one inside it (two calls each: build, then cache),
// bit for bit; prints per case the placed vectors, the pool dispatches the
// first decode-mode call made beyond the second's, and a hash of the result.
TEST(NbitsPlacementChild, DecodeModeCopiesGiveTheSameBits) {
  if (!std::getenv(kChildSwitch)) GTEST_SKIP() << "runs in the child process of NbitsPlacement tests";
  const tr::SpmdDecodePool* pool = nullptr;
  {
    tr::DecodeModeScope scope(tr::DecodeModeFlags{true, false});
    pool = tr::persistent_decode_pool();
  }
  print("pool", pool != nullptr);
  print("shards", pool ? pool->total_shards() : 0);
  auto jobs = [&] { return pool ? pool->shared().dispatched_jobs.load() : 0; };
  for (const PlacementCase& c : kCases) {
    SCOPED_TRACE(c.name);
    CpuOverride cpu(NbitsCpu{c.tier, true, false});
    QuantWeights w = random_weights(kN, kK, c.bits, c.bs, c.zero_points, c.g_idx, 17);
    const T at = f32({c.m, kK}, random_floats(c.m * kK, 18)), bt = w.b_tensor(), st = w.scales_tensor();
    const T zt = c.zero_points ? w.zp_tensor() : absent(), gt = c.g_idx ? w.g_idx_tensor() : absent();
    const T none = absent();
    const std::vector<ep::TensorView> views{view(at), view(bt), view(st), view(zt), view(gt), view(none)};
    const nbits::NbitsWeightInputs in{&views[1], &views[2], c.zero_points ? &views[3] : nullptr,
                                      c.g_idx ? &views[4] : nullptr};
    auto run = [&](const ep::Kernel& k) {
      T y = out(DT::Float32, {c.m, kN});
      std::vector<ep::TensorViewMut> outs{view_mut(y)};
      EXPECT_TRUE(k.execute(views, outs).is_ok());
      return values<float>(y);
    };
    const bool flags[5] = {false, true, true, true, true};
    auto plain = create_nbits_kernel(attrs_of(kK, kN, c.bits, c.bs, c.accuracy)).value();
    auto placed = create_nbits_kernel(attrs_of(kK, kN, c.bits, c.bs, c.accuracy)).value();
    plain->set_constant_inputs(flags);
    placed->set_constant_inputs(flags);
    const std::vector<float> want = run(*plain);
    EXPECT_EQ(run(*plain), want);
    tr::DecodeModeScope scope(tr::DecodeModeFlags{true, false});
    const uint64_t j0 = jobs();
    EXPECT_EQ(run(*placed), want);  // built and placed
    const uint64_t j1 = jobs();
    EXPECT_EQ(run(*placed), want);  // from the cache
    const uint64_t j2 = jobs();
    const auto* k = placed->as_any().get<MatMulNBitsKernel>();
    print(fmt::format("placed_{}", c.name), placed_vectors(*k, c.form, in));
    print(fmt::format("copies_{}", c.name), (j1 - j0) - (j2 - j1));
    print(fmt::format("hash_{}", c.name), fnv1a(want));
  }
}

TEST(NbitsPlacement, DecodeModeCopiesGiveTheSameBitsAtOneTwoAndEightThreads) {
  std::map<std::string, uint64_t> first;
  for (uint64_t threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    std::map<std::string, uint64_t> got = testing::run_child_counts(
        fmt::format("{}=1 TALVO_CPU_DECODE_THREADS={}", kChildSwitch, threads),
        "NbitsPlacementChild.DecodeModeCopiesGiveTheSameBits");
    ASSERT_TRUE(got.contains("pool") && got.contains("shards"));
    for (const PlacementCase& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string name = c.name;
      ASSERT_TRUE(got.contains("hash_" + name));
      // No pool: the flat path, nothing copied. A pool: every vector copied,
      // through the pool (one dispatch each) when it has several shards.
      EXPECT_EQ(got["placed_" + name], got["pool"] ? c.vectors : 0);
      EXPECT_EQ(got["copies_" + name], got["shards"] > 1 ? c.vectors : 0);
      if (first.contains("hash_" + name)) EXPECT_EQ(got["hash_" + name], first["hash_" + name]);
    }
    if (first.empty()) first = got;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu
