// Whole-model loading: any input either loads or fails with a LoadError
// whose text renders; nothing crashes, exhausts the stack or memory, or
// hangs. Besides libFuzzer's byte mutations, inputs that decode as a model
// have their declared types and value_info entries mutated, which is where
// validation, graph building and shape inference meet what a file claims.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "dovra-loader/load_model.hpp"
#include "dovra-support/memory_limit.hpp"
#include "model_mutations.hpp"
#include "onnx-std/decode.hpp"

using namespace dovra;

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// External data resolves against an empty directory of its own, so no
// input can reach a file of the machine.
std::string g_model_dir;
std::optional<uint64_t> g_memory_limit;

// The largest dense sparse initializer a run may build: the loader rightly
// densifies anything up to the process's memory limit, which on a large
// machine is far beyond the fuzzer's own memory budget.
constexpr uint64_t kDenseBudget = uint64_t{256} << 20;

// The element count of the largest sparse initializer's dense form
// (saturating), through nested graphs too.
uint64_t largest_dense_sparse(const onnx_std::GraphProto& g) {
  uint64_t largest = 0;
  for (const auto& sparse : g.sparse_initializer) {
    uint64_t elements = 1;
    for (int64_t d : sparse.dims)
      if (__builtin_mul_overflow(elements, static_cast<uint64_t>(d < 0 ? 0 : d), &elements)) elements = UINT64_MAX;
    largest = std::max(largest, elements);
  }
  for (const auto& node : g.node)
    for (const auto& attr : node.attribute) {
      if (attr.g) largest = std::max(largest, largest_dense_sparse(*attr.g));
      for (const auto& sub : attr.graphs) largest = std::max(largest, largest_dense_sparse(sub));
    }
  return largest;
}

// Sparse initializers the loader may accept but this run cannot afford: the
// dense form could exceed the budget (at the widest element, a string) while
// fitting the memory limit (at the narrowest, 4 bits and below).
bool beyond_budget(const uint8_t* data, size_t size) {
  auto model = onnx_std::decode_model(std::span<const uint8_t>(data, size));
  if (!model || !model->graph) return false;
  const uint64_t elements = largest_dense_sparse(*model->graph);
  uint64_t widest = 0;
  if (__builtin_mul_overflow(elements, uint64_t{sizeof(std::string)}, &widest)) widest = UINT64_MAX;
  const uint64_t narrowest = elements / 8;
  return widest > kDenseBudget && (!g_memory_limit || narrowest <= *g_memory_limit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (std::filesystem::temp_directory_path() / "dovra-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  g_model_dir = dir;
  g_memory_limit = support::process_memory_limit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (beyond_budget(data, size)) return 0;
  auto loaded = loader::load_model(support::Bytes::copy_of(data, size), g_model_dir);
  if (!loaded && loaded.error().display().empty()) __builtin_trap();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 2 == 0)
    if (size_t n = fuzzing::mutate_declared_types(data, size, max_size, rng)) return n;
  return LLVMFuzzerMutate(data, size, max_size);
}
