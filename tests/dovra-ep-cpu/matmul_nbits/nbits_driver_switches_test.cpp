// The drivers' per-call switches at their edges. The 8-bit GEBP of the
// generic path: which calls it takes (8-bit weights without g_idx, two rows
// or more, AVX2 and FMA, TALVO_CPU_MM_INT8_GEBP on) and that what it takes is
// the reference product. The 4-bit f32 driver's forms (prefill on
// TALVO_CPU_MM_INT4_PREFILL, four-column panels on TALVO_CPU_MM_INT4_NBLK).
// A switch is off only for "0" or "off" in any case, spaces trimmed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "dovra-ep-cpu/kernels/matmul_nbits/decode_drivers.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/generic_path.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "nbits_kernel_support.hpp"
#include "nbits_test_weights.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

using namespace nbits_test;

// Sets (or, for null, unsets) a variable for one scope.
struct Switch {
  Switch(const char* name, const char* value) : name_(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Switch() { unsetenv(name_); }
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

 private:
  const char* name_;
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
    Switch env("TALVO_CPU_MM_INT8_GEBP", c.value);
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

TEST(NbitsInt4F32Forms, SwitchesTierBlockAndRowsChooseTheForm) {
  using F = Int4F32Form;
  const struct {
    const char* prefill;  // TALVO_CPU_MM_INT4_PREFILL, null: unset
    const char* nblk;     // TALVO_CPU_MM_INT4_NBLK, null: unset
    uint64_t m, bs;
    IsaTier tier;
    F form;
  } cases[] = {
      {nullptr, nullptr, 2, 32, IsaTier::Avx2, F::Prefill},
      {" OFF ", nullptr, 2, 32, IsaTier::Avx2, F::Panels},
      {"false", nullptr, 2, 32, IsaTier::Avx2, F::Prefill},
      {"0", nullptr, 2, 32, IsaTier::Avx2, F::Panels},
      {"0", "\toff", 2, 32, IsaTier::Avx2, F::Rows},
      {"0", "false", 2, 32, IsaTier::Avx2, F::Panels},
      {nullptr, nullptr, 1, 32, IsaTier::Avx2, F::Panels},  // one row: never the prefill
      {nullptr, "0", 1, 32, IsaTier::Avx2, F::Rows},
      {nullptr, nullptr, 2, 16, IsaTier::Avx2, F::Rows},  // blocks not a multiple of 32
      {nullptr, nullptr, 2, 64, IsaTier::Avx512Vnni, F::Prefill},
      {nullptr, nullptr, 8, 32, IsaTier::Scalar, F::Rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "prefill '" << (c.prefill ? c.prefill : "(unset)") << "' nblk '"
                                      << (c.nblk ? c.nblk : "(unset)") << "' m " << c.m << " bs " << c.bs);
    Switch prefill("TALVO_CPU_MM_INT4_PREFILL", c.prefill), nblk("TALVO_CPU_MM_INT4_NBLK", c.nblk);
    EXPECT_EQ(int4_f32_form(c.m, c.tier, c.bs), c.form);
  }
}

}  // namespace
}  // namespace dovra::ep_cpu::nbits
