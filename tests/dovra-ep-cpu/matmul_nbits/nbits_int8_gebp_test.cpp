// The 8-bit GEBP of the generic path: which calls it takes (8-bit weights
// without g_idx, two rows or more, AVX2 and FMA, TALVO_CPU_MM_INT8_GEBP on,
// read at every call) and that what it takes is the reference product.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/generic_path.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "nbits_kernel_support.hpp"
#include "nbits_test_weights.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

using namespace nbits_test;

struct Switch {
  explicit Switch(const char* value) {
    if (value) setenv("TALVO_CPU_MM_INT8_GEBP", value, 1);
    else unsetenv("TALVO_CPU_MM_INT8_GEBP");
  }
  ~Switch() { unsetenv("TALVO_CPU_MM_INT8_GEBP"); }
};

struct GebpCase {
  const char* name;
  uint64_t bits, m;
  bool g_idx, avx2_fma;
  const char* value;  // TALVO_CPU_MM_INT8_GEBP, null: unset
  bool handled;
};

TEST(NbitsInt8Gebp, TakesOnlyItsCallsAndComputesThem) {
  const GebpCase cases[] = {
      {"unset", 8, 2, false, true, nullptr, true},
      {"off with spaces", 8, 2, false, true, " OFF\t", false},
      {"0", 8, 2, false, true, "0", false},
      {"false is not off", 8, 2, false, true, "false", true},
      {"empty", 8, 2, false, true, "", true},
      {"one row", 8, 1, false, true, nullptr, false},
      {"4-bit weights", 4, 2, false, true, nullptr, false},
      {"g_idx", 8, 2, true, true, nullptr, false},
      {"no AVX2 and FMA", 8, 2, false, false, nullptr, false},
      {"many rows", 8, 7, false, true, "1", true},
  };
  const uint64_t n = 17, k = 100, bs = 32;  // N = 17: two 16-column panels
  for (const GebpCase& c : cases) {
    SCOPED_TRACE(c.name);
    CpuOverride cpu(NbitsCpu{c.avx2_fma ? IsaTier::Avx2 : IsaTier::Scalar, c.avx2_fma, false});
    Switch env(c.value);
    QuantWeights w = random_weights(n, k, c.bits, bs, true, c.g_idx, 5);
    const std::vector<float> a = random_floats(c.m * k, 6);
    const T bt = w.b_tensor(), st = w.scales_tensor(), zt = w.zp_tensor();
    const T gt = c.g_idx ? w.g_idx_tensor() : absent();
    const ep::TensorView vb = view(bt), vs = view(st), vz = view(zt), vg = view(gt);
    const NbitsWeightInputs in{&vb, &vs, &vz, c.g_idx ? &vg : nullptr};
    const NbitsGeometry g{k, n, c.bits, bs};
    NbitsFormCaches caches;
    std::vector<float> y(c.m * n, -7.0f);
    const NbitsCall call{g, in, false, caches, a, c.m, y};
    ASSERT_EQ(try_int8_gebp(call), c.handled);
    if (!c.handled) {
      EXPECT_EQ(y, std::vector<float>(c.m * n, -7.0f)) << "a declined call writes nothing";
      continue;
    }
    const Reference ref = reference_product(a, reference_dequant(w), {}, c.m, n, k);
    for (uint64_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref.y[i], ref.bound[i]) << i;
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits
