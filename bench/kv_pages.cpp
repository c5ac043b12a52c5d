// Times the paged KV cache on a 32-layer model: appending a sequence token
// by token, then materialising it into contiguous head-major tensors.
// Prints one line per storage kind:
//   kind tokens append_s materialize_s materialized_bytes
// bench/kv_pages.py runs this and times the same gather in numpy.
//   kv_pages [tokens] [page_size] [heads] [head_dim]
// Prints, never asserts.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "talvo-kv/paged_cache.hpp"

using namespace talvo::kv;

namespace {

constexpr uint64_t kLayers = 32;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(KvStorageKind kind, uint64_t tokens, uint64_t page_size, uint64_t heads, uint64_t dim) {
  std::vector<LayerTensorConfig> layers(kLayers, {heads, dim});
  uint64_t pages = (tokens + page_size - 1) / page_size;
  PagedKvCache cache(PageTable::with_layer_configs(page_size, pages, kind, layers,
                                                   uniform_storage_kinds(kind, kLayers)));
  std::vector<std::vector<float>> rows(kLayers, std::vector<float>(heads * dim));
  std::vector<LayerKvSlices> slices;
  for (auto& r : rows) slices.push_back({r, r});
  double append = 1e30, gather = 1e30;
  uint64_t bytes = 0;
  for (int rep = 0; rep < 3; ++rep) {
    uint64_t seq = cache.create_sequence();
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t t = 0; t < tokens; ++t) {
      for (auto& r : rows) std::fill(r.begin(), r.end(), float(t % 97) * 0.25f);
      if (cache.append_token(seq, slices).is_err()) std::abort();
    }
    append = std::min(append, seconds_since(t0));
    for (int g = 0; g < 3; ++g) {
      t0 = std::chrono::steady_clock::now();
      KvResult<MaterializedKv> kv = cache.materialize_all(seq);
      gather = std::min(gather, seconds_since(t0));
      if (kv.is_err()) std::abort();
      bytes = 2 * kLayers * kv->layers[0].key.size() * sizeof(float);
    }
    cache.free_sequence(seq);
  }
  fmt::print("{} {} {:.6f} {:.6f} {}\n", storage_kind_name(kind), tokens, append, gather, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t tokens = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  uint64_t page_size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;
  uint64_t heads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8;
  uint64_t dim = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 128;
  for (KvStorageKind kind : {KvStorageKind::F32, KvStorageKind::Int8, KvStorageKind::Fp8E4m3fn})
    run(kind, tokens, page_size, heads, dim);
}
