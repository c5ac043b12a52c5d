// Transposed copies of constant weights, kept once per kernel (a slot) and
// shared between kernels through two process-wide caches (f32 and 16-bit).
//
// A cache entry is keyed by the weight's address, shape and element kind
// and by a hash of its whole contents, so a different weight that happens to
// reuse a freed address can never be served a stale copy. The hash is paid
// once, when a kernel builds its slot. Within one kernel the constant input
// cannot change while the kernel lives; each call still compares the
// address, shape and a sampled fingerprint before it uses the slot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace dovra::ep_cpu::gemm {

struct PreparedWeightKey {
  const void* data = nullptr;
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint16_t tag = 0;          // what the copy is; see the kTag constants
  uint64_t blocks = 1;       // [rows, cols] matrices stacked in the weight
  uint64_t content = 0;      // hash of every byte of the weight
  friend bool operator==(const PreparedWeightKey&, const PreparedWeightKey&) = default;
};

// f32 cache: the transpose, and the packed SGEMM panels of a [k, n] or an
// [n, k] weight. 16-bit cache: the transpose of a binary16 or bfloat16 one.
inline constexpr uint16_t kTagF32Transpose = 0;
inline constexpr uint16_t kTagF32PackedPanels = 0x10;
inline constexpr uint16_t kTagF32PackedPanelsFromTransposed = 0x11;
inline constexpr uint16_t kTagF32PackedRowPanels = 0x12;
inline constexpr uint16_t kTagF16Transpose = 0;
inline constexpr uint16_t kTagBf16Transpose = 1;

// Hash of a byte range (fixed, process-independent).
uint64_t weight_content_hash(const void* data, uint64_t bytes);
// A cheap fingerprint of up to 64 evenly spaced elements plus the last one.
uint64_t weight_sample_fingerprint(const void* data, uint64_t elements, uint64_t element_size);

template <class T>
struct PreparedWeightSlot {
  std::once_flag once;
  bool built = false;
  PreparedWeightKey key;
  uint64_t sample = 0;
  bool inserted = false;  // this kernel's build put the entry into the shared cache
  std::shared_ptr<const std::vector<T>> copy;
};

// The shared copy for `key` (building it outside the cache lock when absent)
// and whether this call inserted it; nothing when count != rows * cols.
template <class T>
std::optional<std::pair<std::shared_ptr<const std::vector<T>>, bool>> get_or_build_transposed(
    const PreparedWeightKey& key, const T* data, uint64_t count);

// The slot's [cols, rows] copy of the constant weight `data` [rows, cols],
// building the slot on the first call; nothing when the slot was built for
// another weight (the caller then transposes on its own).
template <class T>
const std::vector<T>* prepared_transpose(PreparedWeightSlot<T>& slot, const T* data,
                                         uint64_t count, uint64_t rows, uint64_t cols,
                                         uint16_t tag);

// The slot's packed SGEMM panels (sgemm_prepack_b) of the constant f32
// weight `data`: [k, n], or [n, k] when `transposed`. Built on the first
// call and shared through the f32 cache like the transposes; nothing when
// the slot was built for another weight.
const std::vector<float>* prepared_packed_panels(PreparedWeightSlot<float>& slot,
                                                 const float* data, uint64_t count, uint64_t k,
                                                 uint64_t n, bool transposed);

// The slot's packed SGEMM A panels (sgemm_packed_a) of the constant f32
// weight `data`: `blocks` matrices [m, k] one after another (a grouped
// convolution's per-group weights), each packed on its own and the packed
// blocks laid end to end, sgemm_packed_a_len(m, k) floats apart. Built on
// the first call and shared like the other copies; nothing when the slot was
// built for another weight.
const std::vector<float>* prepared_packed_row_panels(PreparedWeightSlot<float>& slot,
                                                     const float* data, uint64_t count,
                                                     uint64_t blocks, uint64_t m, uint64_t k);

// Drops the shared entry this slot inserted, if it is still there.
template <class T>
void release_prepared_weight(PreparedWeightSlot<T>& slot);

// Empties both shared caches; kernels keep the copies their slots hold.
void clear_prepared_weight_caches();
// Entries in the f32 and 16-bit caches (for tests and diagnostics).
uint64_t prepared_weight_cache_size_f32();
uint64_t prepared_weight_cache_size_u16();

}  // namespace dovra::ep_cpu::gemm
