// GroupQueryAttention's present cache. How the caller laid out past and
// present decides the work: a present bound to the past's own memory is
// updated in place (only the new rows are written; a Float16/BFloat16 one is
// then widened for the attention), Float32 present outputs that overlap
// nothing else are built directly, and anything else is built in fresh f32
// buffers that are written out after the attention.
//
// The cache is [B, Nk, T, D]: block (b, h) holds the past rows, then the
// new rows, then zeros from row t_b on (an in-place cache keeps whatever it
// held there).
#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/column_dispatch.hpp"
#include "dovra-ep-cpu/ops/group_query_attention_parts.hpp"
#include "dovra-ep-cpu/task_runtime/decode_parallel.hpp"

namespace dovra::ep_cpu::gqa {
namespace {

using ir::DataType;
using Strategy = PresentCache::Strategy;

// A block step stays on the calling thread up to this many bytes per worker.
constexpr uint64_t kSerialBlockBytes = 524287;

template <class View>
const std::byte* first_byte(const View& v) {
  return v.data == nullptr ? nullptr : v.data + v.byte_offset;
}

template <class View>
uint64_t byte_len(const View& v) {
  return v.data == nullptr ? 0 : v.storage_bytes();
}

template <class View>
bool dense(const View& v, DataType type, uint64_t count) {
  return v.dtype == type && v.data != nullptr && v.is_contiguous() && v.element_count() == count;
}

// What the cache predicates compare.
struct CacheFacts {
  uint64_t present_count = 0;
  bool same_length = false;  // a past is given and T = P
};

bool aliases_past(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out, DataType type,
                  const CacheFacts& f) {
  const uint64_t n = f.present_count;
  return out.size() == 3 && f.same_length && dense(in[3], type, n) && dense(in[4], type, n) &&
         dense(out[1], type, n) && dense(out[2], type, n) &&
         first_byte(out[1]) == first_byte(in[3]) && first_byte(out[2]) == first_byte(in[4]) &&
         first_byte(in[3]) != first_byte(in[4]);
}

bool present_aliases_past_f32(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out,
                              const CacheFacts& f) {
  return aliases_past(in, out, DataType::Float32, f);
}

// Float16 or BFloat16 when the half-precision cache is updated in place.
std::optional<DataType> present_aliases_past_half(std::span<const ep::TensorView> in,
                                                  std::span<ep::TensorViewMut> out,
                                                  const CacheFacts& f) {
  if (out.size() != 3 || in.size() < 5) return std::nullopt;
  DataType t = in[3].dtype;
  if (t != DataType::Float16 && t != DataType::BFloat16) return std::nullopt;
  return aliases_past(in, out, t, f) ? std::optional(t) : std::nullopt;
}

// Whether a view's bytes start at or overlap either present output.
template <class View>
bool touches_presents(const View& v, const ep::TensorViewMut& pk, const ep::TensorViewMut& pv) {
  const std::byte* start = first_byte(v);
  if (start == nullptr) return false;
  return start == first_byte(pk) || start == first_byte(pv) ||
         byte_ranges_overlap(start, byte_len(v), first_byte(pk), byte_len(pk)) ||
         byte_ranges_overlap(start, byte_len(v), first_byte(pv), byte_len(pv));
}

bool present_outputs_take_direct_writes(std::span<const ep::TensorView> in,
                                        std::span<ep::TensorViewMut> out, const CacheFacts& f) {
  if (out.size() != 3 || f.present_count == 0) return false;
  const ep::TensorViewMut &pk = out[1], &pv = out[2];
  if (!dense(pk, DataType::Float32, f.present_count) || !dense(pv, DataType::Float32, f.present_count) ||
      pk.check_raw_layout().is_err() || pv.check_raw_layout().is_err())
    return false;
  if (byte_ranges_overlap(first_byte(pk), byte_len(pk), first_byte(pv), byte_len(pv))) return false;
  if (touches_presents(out[0], pk, pv)) return false;
  for (size_t i = 0; i < 5 && i < in.size(); ++i)
    if (touches_presents(in[i], pk, pv)) return false;
  return true;
}

// Copies n past values from element `first` of the cache as f32.
void read_past_rows(const PastKvCache& past, uint64_t first, uint64_t n, float* dst) {
  if (n == 0) return;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, OwnedF32>) std::copy_n(s.values.data() + first, n, dst);
        else if constexpr (std::is_same_v<S, BorrowedF32>) std::copy_n(s.values.data() + first, n, dst);
        else if constexpr (std::is_same_v<S, BorrowedF16>) f16_slice_to_f32(s.bits.subspan(first, n), {dst, n});
        else bf16_slice_to_f32(s.bits.subspan(first, n), {dst, n});
      },
      past.storage);
}

struct Blocks {
  const Problem& p;
  uint64_t nk, t, d;

  uint64_t len() const { return t * d; }
  uint64_t count() const { return p.batch() * nk; }
  // Element offset of row `row` of block i.
  uint64_t at(uint64_t i, uint64_t row) const { return (i * t + row) * d; }

  // Past rows, new rows, then zeros from row t_b.
  void build(uint64_t i, std::span<float> dst, const PastKvCache* past, const BnshTensor& fresh) const {
    const uint64_t b = i / nk, past_rows = p.past_lengths[b], skv = fresh.seq;
    if (past && past_rows != 0) read_past_rows(*past, i * past->max_seq * d, past_rows * d, dst.data());
    std::copy_n(fresh.data.data() + i * skv * d, skv * d, dst.data() + past_rows * d);
    std::fill(dst.begin() + p.totals[b] * d, dst.end(), 0.0f);
  }

  // The first t_b rows of a 16-bit block widened, zeros after them.
  void widen(uint64_t i, std::span<float> dst, std::span<const uint16_t> cache, bool bf16) const {
    const uint64_t valid = p.totals[i / nk] * d;
    std::span<const uint16_t> src = cache.subspan(i * len(), valid);
    if (bf16) bf16_slice_to_f32(src, dst.first(valid));
    else f16_slice_to_f32(src, dst.first(valid));
    std::fill(dst.begin() + valid, dst.end(), 0.0f);
  }

  // Runs key_fn then value_fn over every block, on the calling thread (block
  // after block) or as two dispatches when each worker gets enough bytes.
  template <class KeyFn, class ValueFn>
  void run(std::span<float> keys, std::span<float> values, KeyFn&& key_fn, ValueFn&& value_fn) const {
    const uint64_t tasks = count(), workers = nbits::decode_worker_count();
    const uint64_t per_worker = tasks == 0 ? 0 : (tasks + std::min(tasks, workers) - 1) / std::min(tasks, workers);
    unsigned __int128 bytes = static_cast<unsigned __int128>(per_worker) * len() * 4;
    if (tasks < 2 || workers < 2 || bytes <= kSerialBlockBytes) {
      for (uint64_t i = 0; i < tasks; ++i) {
        key_fn(i, keys.subspan(i * len(), len()));
        value_fn(i, values.subspan(i * len(), len()));
      }
      return;
    }
    task_runtime::for_each_chunk_decode(keys, len(), key_fn);
    task_runtime::for_each_chunk_decode(values, len(), value_fn);
  }
};

// The new rows of every block narrowed into a 16-bit cache at their place.
void write_new_rows_half(const Blocks& blocks, const BnshTensor& fresh, std::span<uint16_t> cache,
                         bool bf16) {
  const uint64_t skv = fresh.seq, d = blocks.d;
  for (uint64_t i = 0; i < blocks.count(); ++i) {
    std::span<const float> src(fresh.data.data() + i * skv * d, skv * d);
    std::span<uint16_t> dst = cache.subspan(blocks.at(i, blocks.p.past_lengths[i / blocks.nk]), skv * d);
    if (bf16) f32_slice_to_bf16(src, dst);
    else f32_slice_to_f16(src, dst);
  }
}

void write_new_rows_f32(const Blocks& blocks, const BnshTensor& fresh, std::span<float> cache) {
  const uint64_t skv = fresh.seq, d = blocks.d;
  for (uint64_t i = 0; i < blocks.count(); ++i)
    std::copy_n(fresh.data.data() + i * skv * d, skv * d,
                cache.data() + blocks.at(i, blocks.p.past_lengths[i / blocks.nk]));
}

}  // namespace

PresentCache update_present_cache(const GroupQueryAttentionKernel& kernel, const Problem& p,
                                  std::span<const ep::TensorView> in,
                                  std::span<ep::TensorViewMut> out) {
  const Blocks blocks{p, kernel.kv_num_heads, p.present_len(), p.head_dim()};
  const uint64_t n = blocks.count() * blocks.len();
  const CacheFacts facts{n, p.past_key.has_value() && blocks.t == p.past_max()};
  const PastKvCache* pk = p.past_key ? &*p.past_key : nullptr;
  const PastKvCache* pv = p.past_value ? &*p.past_value : nullptr;
  auto build_key = [&](uint64_t i, std::span<float> dst) { blocks.build(i, dst, pk, p.k); };
  auto build_value = [&](uint64_t i, std::span<float> dst) { blocks.build(i, dst, pv, p.v); };
  PresentCache cache;
  if (present_aliases_past_f32(in, out, facts)) {
    std::span<float> keys = out[1].contiguous_span<float>(), values = out[2].contiguous_span<float>();
    write_new_rows_f32(blocks, p.k, keys);
    write_new_rows_f32(blocks, p.v, values);
    cache.strategy = Strategy::InPlaceF32;
    cache.key = keys, cache.value = values;
    return cache;
  }
  if (present_outputs_take_direct_writes(in, out, facts)) {
    std::span<float> keys = out[1].contiguous_span<float>(), values = out[2].contiguous_span<float>();
    blocks.run(keys, values, build_key, build_value);
    cache.strategy = Strategy::DirectF32;
    cache.key = keys, cache.value = values;
    return cache;
  }
  cache.owned_key = std::make_unique_for_overwrite<float[]>(n);
  cache.owned_value = std::make_unique_for_overwrite<float[]>(n);
  std::span<float> keys(cache.owned_key.get(), n), values(cache.owned_value.get(), n);
  cache.key = keys, cache.value = values;
  if (std::optional<DataType> half = present_aliases_past_half(in, out, facts)) {
    const bool bf16 = *half == DataType::BFloat16;
    std::span<uint16_t> key_bits = out[1].contiguous_span<uint16_t>();
    std::span<uint16_t> value_bits = out[2].contiguous_span<uint16_t>();
    write_new_rows_half(blocks, p.k, key_bits, bf16);
    write_new_rows_half(blocks, p.v, value_bits, bf16);
    blocks.run(
        keys, values, [&](uint64_t i, std::span<float> dst) { blocks.widen(i, dst, key_bits, bf16); },
        [&](uint64_t i, std::span<float> dst) { blocks.widen(i, dst, value_bits, bf16); });
    cache.strategy = Strategy::InPlaceHalf;
    return cache;
  }
  blocks.run(keys, values, build_key, build_value);
  cache.strategy = Strategy::Fresh;
  return cache;
}

}  // namespace dovra::ep_cpu::gqa
