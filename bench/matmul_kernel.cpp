// Times dovra's MatMul kernel (built through the CPU provider's registry)
// on f32 shapes given on the command line, with the data-parallel pool
// built at the requested thread count. Prints one line per shape:
//   m k n seconds_per_run gflops variant
// matmul_vs_onnxruntime.py runs it next to onnxruntime. Prints, never asserts.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dovra-ep-cpu/cpu_ep.hpp"

using namespace dovra;

namespace {

double time_runs(const ep::Kernel& k, std::span<const ep::TensorView> in, ep::TensorViewMut& out,
                 double flops) {
  auto once = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto r = k.execute(in, std::span<ep::TensorViewMut>(&out, 1));
    if (!r) fmt::print(stderr, "{}\n", r.error().display());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  once();  // warm-up: pool threads, page faults
  // Enough runs for about 0.3 s of work, at least 5; the median is reported.
  int runs = std::clamp(static_cast<int>(0.3 / std::max(once(), 1e-6)), 5, 200);
  std::vector<double> t(runs);
  for (double& x : t) x = once();
  std::sort(t.begin(), t.end());
  (void)flops;
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: {} THREADS M,K,N [M,K,N ...]\n", argv[0]);
    return 2;
  }
  uint64_t threads = std::stoull(argv[1]);
  ep_cpu::task_runtime::WorkPoolOptions options;
  options.threads = threads;
  if (!ep_cpu::task_runtime::build_global_work_pool(options)) return 1;
  auto provider = ep_cpu::cpu_provider_new();
  ir::Node node;
  node.op_type = "MatMul";
  const bool constant_b[] = {false, true};
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const char* variant = ep_cpu::gemm::use_generic_gemm_backend() ? "f32_gemm__scalar" : "f32_sgemm__avx2";
  for (int i = 2; i < argc; ++i) {
    uint64_t m = 0, k = 0, n = 0;
    if (std::sscanf(argv[i], "%lu,%lu,%lu", &m, &k, &n) != 3) return 2;
    std::vector<float> a(m * k), b(k * n), c(m * n);
    for (float& x : a) x = dist(rng);
    for (float& x : b) x = dist(rng);
    std::vector<uint64_t> ad{m, k}, bd{k, n}, cd{m, n};
    std::vector<int64_t> as{int64_t(k), 1}, bs{int64_t(n), 1}, cs{int64_t(n), 1};
    ep::TensorView in[2] = {
        ep::TensorView::over(ir::DataType::Float32, ad, as, a.data(), a.size() * 4),
        ep::TensorView::over(ir::DataType::Float32, bd, bs, b.data(), b.size() * 4)};
    auto out = ep::TensorViewMut::over(ir::DataType::Float32, cd, cs, c.data(), c.size() * 4);
    // One kernel per shape, as a session builds one per node: a kernel keeps
    // what it prepared for its own constant weight.
    auto kernel = provider->create_kernel(node, {}, 13);
    if (!kernel) return 1;
    kernel.value()->set_constant_inputs(constant_b);
    double flops = 2.0 * m * k * n;
    double s = time_runs(*kernel.value(), in, out, flops);
    fmt::print("{} {} {} {:.9f} {:.2f} {}\n", m, k, n, s, flops / s * 1e-9, variant);
  }
  return 0;
}
