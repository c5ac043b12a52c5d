// What the convolution and pooling tests share: kernels built through the
// provider's registry with the shapes known at creation, random tensors,
// naive references and runs under every ISA tier and GEMM back end.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"
#include "kernel_test_tensors.hpp"

namespace dovra::ep_cpu::conv_test {

using namespace dovra::ep_cpu::kernel_test;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;
using Dims = std::vector<uint64_t>;
using Ints = std::vector<int64_t>;

inline ep::EpResult<std::unique_ptr<ep::Kernel>> create(const char* op, const Attrs& attrs,
                                                        const std::vector<Dims>& shapes,
                                                        uint64_t opset = 22) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "node7";
  node.op_type = op;
  node.attributes = attrs;
  return provider->create_kernel(node, shapes, opset);
}

inline std::unique_ptr<ep::Kernel> build(const char* op, const Attrs& attrs,
                                         const std::vector<Dims>& shapes, uint64_t opset = 22) {
  auto k = create(op, attrs, shapes, opset);
  EXPECT_TRUE(k.is_ok()) << op << ": " << (k.is_ok() ? "" : k.error().display());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

inline std::string create_error(const char* op, const Attrs& attrs, const std::vector<Dims>& shapes,
                                uint64_t opset = 22) {
  auto k = create(op, attrs, shapes, opset);
  return k.is_err() ? k.error().display() : "(created)";
}

inline std::string text(const ep::EpResult<void>& r) {
  return r.is_err() ? r.error().display() : "(success)";
}

inline uint64_t count(const Dims& d) {
  uint64_t n = 1;
  for (uint64_t v : d) n *= v;
  return n;
}

inline std::vector<float> random_values(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

inline T random_f32(const Dims& dims, uint32_t seed) { return f32(dims, random_values(count(dims), seed)); }

inline Attr ints(Ints v) { return Attr{std::move(v)}; }
inline Attr text_attr(const char* s) { return Attr{std::string(s)}; }
inline Attr integer(int64_t v) { return Attr{v}; }

// Runs f once per ISA tier the machine has (scalar, then the best) and,
// for the convolutions, once more on the generic GEMM back end.
inline void each_tier(const std::function<void(const std::string&)>& f, bool generic_too = false) {
  support::set_isa_cap_for_testing(support::IsaTier::Scalar);
  f("scalar");
  support::clear_isa_cap_for_testing();
  if (support::detected_isa_tier() >= support::IsaTier::Avx2) f("avx2");
  if (generic_too) {
    setenv("DOVRA_CPU_GEMM_BACKEND", "generic", 1);
    f("generic");
    unsetenv("DOVRA_CPU_GEMM_BACKEND");
  }
}

inline void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " element " << i;
}

}  // namespace dovra::ep_cpu::conv_test
