#include "dovra-ep-cpu/kernels/gemm/prepared_weights.hpp"

#include <cstring>
#include <unordered_map>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/weight_transpose.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

struct KeyHash {
  size_t operator()(const PreparedWeightKey& k) const {
    uint64_t h = mix(reinterpret_cast<uintptr_t>(k.data));
    h = mix(h ^ (k.rows * kMul));
    h = mix(h ^ (k.cols + (uint64_t{k.tag} << 48)));
    h = mix(h ^ (k.blocks * kMul));
    return static_cast<size_t>(mix(h ^ k.content));
  }
};

template <class T>
struct Cache {
  std::mutex mutex;
  std::unordered_map<PreparedWeightKey, std::shared_ptr<const std::vector<T>>, KeyHash> entries;
};

template <class T>
Cache<T>& cache() {
  static Cache<T>* instance = new Cache<T>();  // lives until the process ends
  return *instance;
}

std::shared_ptr<const std::vector<float>> transpose_of(const float* d, uint64_t n, uint64_t r,
                                                       uint64_t c) {
  return transpose_row_major_f32(d, n, r, c);
}
std::shared_ptr<const std::vector<uint16_t>> transpose_of(const uint16_t* d, uint64_t n,
                                                          uint64_t r, uint64_t c) {
  return transpose_row_major_u16(d, n, r, c);
}

}  // namespace

uint64_t weight_content_hash(const void* data, uint64_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Four independent lanes keep the multiply latency off the critical path.
  uint64_t lanes[4] = {kMul, kMul ^ 1, kMul ^ 2, kMul ^ 3};
  uint64_t i = 0;
  for (; i + 32 <= bytes; i += 32)
    for (int l = 0; l < 4; ++l) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * l, 8);
      lanes[l] = (lanes[l] ^ w) * kMul;
      lanes[l] ^= lanes[l] >> 29;
    }
  uint64_t h = mix(lanes[0]) ^ mix(lanes[1] + 1) ^ mix(lanes[2] + 2) ^ mix(lanes[3] + 3);
  for (; i < bytes; ++i) h = (h ^ p[i]) * kMul;
  return mix(h ^ bytes);
}

uint64_t weight_sample_fingerprint(const void* data, uint64_t elements, uint64_t element_size) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = mix(elements);
  if (elements == 0) return h;
  uint64_t step = elements / 64 + 1;
  auto take = [&](uint64_t index) {
    uint64_t w = 0;
    std::memcpy(&w, p + index * element_size, element_size);
    h = mix(h ^ (w + index * kMul));
  };
  for (uint64_t i = 0; i < elements; i += step) take(i);
  take(elements - 1);
  return h;
}

namespace {

// The shared copy for `key`, built by `build` outside the cache lock when
// absent, and whether this call inserted it.
template <class T, class Build>
std::pair<std::shared_ptr<const std::vector<T>>, bool> get_or_build(const PreparedWeightKey& key,
                                                                    Build&& build) {
  Cache<T>& c = cache<T>();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (auto it = c.entries.find(key); it != c.entries.end()) return std::pair{it->second, false};
  }
  std::shared_ptr<const std::vector<T>> fresh = build();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto [it, inserted] = c.entries.try_emplace(key, fresh);
  return std::pair{it->second, inserted};
}

// Fills `slot` once from `build`; then whether the slot serves this weight.
// `blocks` stacked [rows, cols] matrices make up the weight.
template <class T, class Build>
const std::vector<T>* slot_copy(PreparedWeightSlot<T>& slot, const T* data, uint64_t count,
                                uint64_t rows, uint64_t cols, uint16_t tag, Build&& build,
                                uint64_t blocks = 1) {
  uint64_t total = 0;
  if (__builtin_mul_overflow(rows, cols, &total) || __builtin_mul_overflow(total, blocks, &total) ||
      total != count)
    return nullptr;
  uint64_t sample = weight_sample_fingerprint(data, count, sizeof(T));
  std::call_once(slot.once, [&] {
    PreparedWeightKey key{data, rows, cols, tag, blocks,
                          weight_content_hash(data, count * sizeof(T))};
    auto built = build(key);
    if (!built) return;
    slot.key = key;
    slot.sample = sample;
    slot.copy = std::move(built->first);
    slot.inserted = built->second;
    slot.built = true;
  });
  if (!slot.built || slot.key.data != data || slot.key.rows != rows || slot.key.cols != cols ||
      slot.key.tag != tag || slot.key.blocks != blocks || slot.sample != sample)
    return nullptr;
  return slot.copy.get();
}

}  // namespace

const std::vector<float>* prepared_packed_panels(PreparedWeightSlot<float>& slot,
                                                 const float* data, uint64_t count, uint64_t k,
                                                 uint64_t n, bool transposed) {
  uint64_t rows = transposed ? n : k, cols = transposed ? k : n;
  uint16_t tag = transposed ? kTagF32PackedPanelsFromTransposed : kTagF32PackedPanels;
  return slot_copy<float>(slot, data, count, rows, cols, tag, [&](const PreparedWeightKey& key) {
    using Built = std::pair<std::shared_ptr<const std::vector<float>>, bool>;
    if (count == 0) return std::optional<Built>();
    return std::optional<Built>(get_or_build<float>(key, [&] {
      return std::make_shared<const std::vector<float>>(
          sgemm_prepack_b(data, count, k, n, transposed));
    }));
  });
}

const std::vector<float>* prepared_packed_row_panels(PreparedWeightSlot<float>& slot,
                                                     const float* data, uint64_t count,
                                                     uint64_t blocks, uint64_t m, uint64_t k) {
  auto build = [&](const PreparedWeightKey& key) {
    using Built = std::pair<std::shared_ptr<const std::vector<float>>, bool>;
    if (count == 0) return std::optional<Built>();
    return std::optional<Built>(get_or_build<float>(key, [&] {
      const uint64_t block = m * k, packed = sgemm_packed_a_len(m, k);
      auto out = std::make_shared<std::vector<float>>(checked_size_mul(packed, blocks), 0.0f);
      for (uint64_t g = 0; g < blocks; ++g)
        sgemm_pack_a(data + g * block, block, out->data() + g * packed, packed, m, k);
      return std::shared_ptr<const std::vector<float>>(std::move(out));
    }));
  };
  return slot_copy<float>(slot, data, count, m, k, kTagF32PackedRowPanels, build, blocks);
}

template <class T>
std::optional<std::pair<std::shared_ptr<const std::vector<T>>, bool>> get_or_build_transposed(
    const PreparedWeightKey& key, const T* data, uint64_t count) {
  uint64_t total = 0;
  if (__builtin_mul_overflow(key.rows, key.cols, &total) || total != count) return std::nullopt;
  if (count == 0) return std::pair{std::make_shared<const std::vector<T>>(), false};
  return get_or_build<T>(key, [&] { return transpose_of(data, count, key.rows, key.cols); });
}

template <class T>
const std::vector<T>* prepared_transpose(PreparedWeightSlot<T>& slot, const T* data,
                                         uint64_t count, uint64_t rows, uint64_t cols,
                                         uint16_t tag) {
  return slot_copy<T>(slot, data, count, rows, cols, tag, [&](const PreparedWeightKey& key) {
    return get_or_build_transposed<T>(key, data, count);
  });
}

template <class T>
void release_prepared_weight(PreparedWeightSlot<T>& slot) {
  if (!slot.built || !slot.inserted) return;
  Cache<T>& c = cache<T>();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Only the entry this slot inserted: another build may have replaced it
  // after a clear.
  if (auto it = c.entries.find(slot.key); it != c.entries.end() && it->second == slot.copy)
    c.entries.erase(it);
}

void clear_prepared_weight_caches() {
  {
    std::lock_guard<std::mutex> lock(cache<uint16_t>().mutex);
    cache<uint16_t>().entries.clear();
  }
  std::lock_guard<std::mutex> lock(cache<float>().mutex);
  cache<float>().entries.clear();
}

uint64_t prepared_weight_cache_size_f32() {
  std::lock_guard<std::mutex> lock(cache<float>().mutex);
  return cache<float>().entries.size();
}

uint64_t prepared_weight_cache_size_u16() {
  std::lock_guard<std::mutex> lock(cache<uint16_t>().mutex);
  return cache<uint16_t>().entries.size();
}

template std::optional<std::pair<std::shared_ptr<const std::vector<float>>, bool>>
get_or_build_transposed<float>(const PreparedWeightKey&, const float*, uint64_t);
template std::optional<std::pair<std::shared_ptr<const std::vector<uint16_t>>, bool>>
get_or_build_transposed<uint16_t>(const PreparedWeightKey&, const uint16_t*, uint64_t);
template const std::vector<float>* prepared_transpose<float>(PreparedWeightSlot<float>&,
                                                             const float*, uint64_t, uint64_t,
                                                             uint64_t, uint16_t);
template const std::vector<uint16_t>* prepared_transpose<uint16_t>(PreparedWeightSlot<uint16_t>&,
                                                                   const uint16_t*, uint64_t,
                                                                   uint64_t, uint64_t, uint16_t);
template void release_prepared_weight<float>(PreparedWeightSlot<float>&);
template void release_prepared_weight<uint16_t>(PreparedWeightSlot<uint16_t>&);

}  // namespace dovra::ep_cpu::gemm
