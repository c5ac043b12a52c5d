// Times dovra's normalisation, softmax and reduction kernels (built through
// the CPU provider's registry) on transformer-sized f32 rows, with the task
// pool at the requested thread count. Prints one line per case:
//   op rows x cols  seconds_per_run  GB/s (input bytes read once)  isa
// An argument "scalar" caps the ISA tier, so the vector bodies can be
// compared with their scalar twins; any other argument keeps only the
// operators whose name contains it. Prints, never asserts.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-support/cpu_features.hpp"

using namespace dovra;

namespace {

struct Case {
  const char* op;
  const char* domain;
  uint64_t opset;
  int inputs;  // x, then as many [cols] parameters (or the skip and params)
  bool skip;   // input 1 has x's shape
  std::map<std::string, ir::AttributeValue> attrs;
  std::vector<uint64_t> out_dims;  // empty: x's dims
};

double median_seconds(const ep::Kernel& k, std::span<const ep::TensorView> in,
                      std::span<ep::TensorViewMut> out) {
  auto once = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto r = k.execute(in, out);
    if (!r) fmt::print(stderr, "{}\n", r.error().display());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  once();  // warm-up: pool threads, page faults
  int runs = std::clamp(static_cast<int>(0.3 / std::max(once(), 1e-6)), 5, 300);
  std::vector<double> t(runs);
  for (double& x : t) x = once();
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: {} THREADS [scalar] [OP]\n", argv[0]);
    return 2;
  }
  // The task pool reads its size once, when it starts.
  setenv("TALVO_CPU_TASK_THREADS", argv[1], 1);
  std::string_view only;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "scalar") support::set_isa_cap_for_testing(support::IsaTier::Scalar);
    else only = argv[i];
  }
  const char* isa = support::isa_tier() >= support::IsaTier::Avx2 ? "avx2" : "scalar";
  using A = ir::AttributeValue;
  const std::vector<Case> cases = {
      {"LayerNormalization", "", 17, 3, false, {}, {}},
      {"RMSNormalization", "", 23, 2, false, {}, {}},
      {"SkipLayerNormalization", "com.microsoft", 1, 4, true, {}, {}},
      {"SkipSimplifiedLayerNormalization", "com.microsoft", 1, 3, true, {}, {}},
      {"Softmax", "", 13, 1, false, {}, {}},
      {"LogSoftmax", "", 13, 1, false, {}, {}},
      {"ReduceMean", "", 13, 1, false, {{"axes", A{std::vector<int64_t>{-1}}}}, {0}},
      {"ReduceSum", "", 11, 1, false, {{"axes", A{std::vector<int64_t>{-1}}}}, {0}},
      {"ReduceMax", "", 13, 1, false, {{"axes", A{std::vector<int64_t>{-1}}}}, {0}},
      {"ReduceSum", "", 11, 1, false, {{"axes", A{std::vector<int64_t>{0}}}}, {1}},
      {"ReduceMean", "", 13, 1, false, {{"axes", A{std::vector<int64_t>{0}}}}, {1}},
  };
  const std::vector<std::pair<uint64_t, uint64_t>> shapes = {
      {512, 4096}, {4096, 128}, {8192, 1024}, {1, 4096}, {8192, 768}};
  auto provider = ep_cpu::cpu_provider_new();
  if (!provider->initialize({})) return 1;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  for (const Case& c : cases) {
    if (std::string_view(c.op).find(only) == std::string_view::npos) continue;
    for (auto [rows, cols] : shapes) {
      std::vector<uint64_t> xd{rows, cols}, pd{cols};
      std::vector<int64_t> xs{int64_t(cols), 1}, ps{1};
      std::vector<std::vector<float>> data;
      std::vector<ep::TensorView> in;
      data.reserve(c.inputs);
      for (int i = 0; i < c.inputs; ++i) {
        bool full = i == 0 || (c.skip && i == 1);
        data.emplace_back(full ? rows * cols : cols);
        for (float& v : data.back()) v = dist(rng);
        in.push_back(full ? ep::TensorView::over(ir::DataType::Float32, xd, xs, data.back().data(),
                                                 data.back().size() * 4)
                          : ep::TensorView::over(ir::DataType::Float32, pd, ps, data.back().data(),
                                                 data.back().size() * 4));
      }
      std::vector<uint64_t> yd = xd;
      if (!c.out_dims.empty()) yd = {c.out_dims[0] == 0 ? rows : cols};
      std::vector<int64_t> ys(yd.size(), 1);
      if (yd.size() == 2) ys[0] = int64_t(cols);
      std::vector<float> y(yd.size() == 2 ? rows * cols : yd[0]);
      ep::TensorViewMut out[1] = {
          ep::TensorViewMut::over(ir::DataType::Float32, yd, ys, y.data(), y.size() * 4)};
      ir::Node node;
      node.op_type = c.op;
      node.domain = c.domain;
      node.attributes = c.attrs;
      for (int i = 0; i < c.inputs; ++i) node.inputs.emplace_back(ir::ValueId(uint32_t(i)));
      node.outputs.emplace_back(ir::ValueId(uint32_t(c.inputs)));
      auto kernel = provider->create_kernel(node, {}, c.opset);
      if (!kernel) {
        fmt::print(stderr, "{}: {}\n", c.op, kernel.error().display());
        return 1;
      }
      double s = median_seconds(*kernel.value(), in, out);
      std::string name = c.op;
      if (!c.out_dims.empty()) name += c.out_dims[0] == 0 ? "(last)" : "(first)";
      fmt::print("{:>36} {:>5}x{:<5} {:>12.6f} ms {:>8.2f} GB/s {}\n", name, rows, cols, s * 1e3,
                 double(rows * cols * 4) / s * 1e-9, isa);
      std::fflush(stdout);
    }
  }
  return 0;
}
