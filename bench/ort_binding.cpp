// The ONNX Runtime binding's per-run overhead: a one-node model run many
// times through `OrtSessionHandle::run`, with fresh input tensors wrapped
// over host vectors and every output read back, as a caller would.
//
//   ort_binding MODEL RUNS THREADS   (TALVO_ORT_LIB names the library)
// prints "seconds <total>" for the timed runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "talvo-ort/session/session.hpp"

using namespace talvo::ort;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ort_binding MODEL RUNS THREADS\n");
    return 2;
  }
  std::string model = argv[1];
  int runs = std::atoi(argv[2]);
  auto env = OrtEnvironment::acquire("bench");
  if (!env) {
    std::fprintf(stderr, "%s\n", env.error().display().c_str());
    return 1;
  }
  OrtSessionConfig config = OrtSessionConfig::cpu_default(talvo::runtime_config::runtime_config());
  config.intra_op_threads = std::atoi(argv[3]);
  config.inter_op_threads = 1;
  auto session = create_session_from_path(*env, model, config);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().display().c_str());
    return 1;
  }
  std::vector<float> a(16, 1.5f), b(16, 0.25f);
  auto one_run = [&]() -> float {
    auto x = OrtTensor::from_vec_f32(a, {1, 16});
    auto y = OrtTensor::from_vec_f32(b, {1, 16});
    auto out = (*session)->run({{"a", &*x}, {"b", &*y}});
    return (*(*out)[0].to_vec_f32())[0];
  };
  float sink = 0;
  for (int i = 0; i < 200; ++i) sink += one_run();  // warm-up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) sink += one_run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds %.6f\n", seconds);
  return sink == 12345.0f ? 3 : 0;
}
