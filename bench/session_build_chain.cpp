// Session build time of a chain of N Relu nodes, N doubling from 5,000 to
// 40,000 (or to the count given as the first argument). Prints one line per
// size:
//   <nodes> <seconds> <ratio to the previous size>
// Linear growth shows as ratios near 2; a walk of every cached kernel per
// node shows as ratios near 4.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dovra-loader/model_building_support.hpp"
#include "dovra-session/builder.hpp"
#include "onnx-std/encode.hpp"

namespace {

using namespace dovra::loader::testing;

std::vector<uint8_t> relu_chain(int nodes) {
  std::vector<NodeProto> body;
  body.reserve(nodes);
  for (int i = 0; i < nodes; ++i)
    body.push_back(node("Relu", {i == 0 ? "x" : "v" + std::to_string(i)},
                        {i + 1 == nodes ? "y" : "v" + std::to_string(i + 1)}));
  GraphProto g = graph_of(std::move(body), {tensor_info("x", TensorProto::FLOAT, {{int64_t{1}, int64_t{8}}})},
                          {tensor_info("y", TensorProto::FLOAT, {{int64_t{1}, int64_t{8}}})});
  return encode_model(model_of(std::move(g)));
}

double build_seconds(const std::vector<uint8_t>& bytes) {
  auto start = std::chrono::steady_clock::now();
  dovra::session::SessionBuilder builder;
  builder.model_bytes(bytes);
  auto session = std::move(builder).build();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!session) {
    std::fprintf(stderr, "build failed: %s\n", session.error().display().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int largest = argc > 1 ? std::atoi(argv[1]) : 40000;
  build_seconds(relu_chain(1000));  // first-use costs (pools, registries) stay out of the lines
  double previous = 0;
  for (int n = 5000; n <= largest; n *= 2) {
    double s = build_seconds(relu_chain(n));
    if (previous > 0)
      std::printf("%d %.3f %.2f\n", n, s, s / previous);
    else
      std::printf("%d %.3f -\n", n, s);
    std::fflush(stdout);
    previous = s;
  }
}
