// GroupQueryAttention's rotary embedding: the cos/sin tables and positions
// checked and read (only the rows a position reaches), then Q and the new K
// rotated in place. Past keys were rotated when they were new.
#include <algorithm>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/group_query_attention_parts.hpp"

namespace dovra::ep_cpu::gqa {
namespace {

using ir::DataType;

// The first `count` values of a rotary table as f32.
ep::EpResult<std::vector<float>> read_rotary_cache_rows(const ep::TensorView& view, uint64_t count) {
  if (view.is_contiguous() && view.data != nullptr) {
    DOVRA_TRY(view.check_raw_layout());
    std::vector<float> out(count);
    switch (view.dtype) {
      case DataType::Float32: {
        std::span<const float> all = view.contiguous_span<float>();
        std::copy_n(all.begin(), count, out.begin());
        return out;
      }
      case DataType::Float16:
        f16_slice_to_f32(view.contiguous_span<uint16_t>().first(count), out);
        return out;
      case DataType::BFloat16:
        bf16_slice_to_f32(view.contiguous_span<uint16_t>().first(count), out);
        return out;
      default: break;
    }
  }
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kOp, view));
  return std::vector<float>(x.values().begin(), x.values().begin() + count);
}

// Positions of the query rows and of the new key rows, [batch, seq] each.
ep::EpResult<void> read_positions(const Problem& p, std::span<const ep::TensorView> in,
                                  RotaryInputs& r) {
  const uint64_t batch = p.batch(), s = p.q_len(), skv = p.kv_len();
  auto derived = [&](uint64_t len) {
    std::vector<int64_t> pos;
    for (uint64_t b = 0; b < batch; ++b)
      for (uint64_t i = 0; i < len; ++i) pos.push_back(static_cast<int64_t>(p.totals[b] - len + i));
    return pos;
  };
  if (in.size() > 9 && optional_input_present(in, 9)) {
    const ep::TensorView& view = in[9];
    std::vector<int64_t> ids = DOVRA_TRY(read_index_input_i64(view));
    bool shaped = view.dims.size() == 2 && view.dims[0] == batch && view.dims[1] == s;
    if (!shaped || std::any_of(ids.begin(), ids.end(), [](int64_t v) { return v < 0; }))
      return support::err(failed("position_ids must be non-negative int64 [batch_size, sequence_length]"));
    r.q_positions = ids;
    r.k_positions = skv == s ? std::move(ids) : derived(skv);
    return support::ok;
  }
  r.q_positions = derived(s);
  r.k_positions = derived(skv);
  return support::ok;
}

// Rotates the first 2 * half values of every head row of `t`.
void apply_rotary_in_place(BnshTensor& t, const RotaryInputs& r, std::span<const int64_t> positions,
                           bool interleaved) {
  const uint64_t d = t.head_size, half = r.half;
  for (uint64_t b = 0; b < t.batch; ++b)
    for (uint64_t i = 0; i < t.seq; ++i) {
      const uint64_t pos = static_cast<uint64_t>(positions[b * t.seq + i]);
      const float* cos = r.cos.data() + pos * half;
      const float* sin = r.sin.data() + pos * half;
      for (uint64_t h = 0; h < t.heads; ++h) {
        float* x = t.data.data() + ((b * t.heads + h) * t.seq + i) * d;
        for (uint64_t j = 0; j < half; ++j) {
          float& a = interleaved ? x[2 * j] : x[j];
          float& c = interleaved ? x[2 * j + 1] : x[j + half];
          const float x0 = a, x1 = c;
          a = x0 * cos[j] - x1 * sin[j];
          c = x0 * sin[j] + x1 * cos[j];
        }
      }
    }
}

}  // namespace

ep::EpResult<RotaryInputs> read_rotary_inputs(const Problem& p, std::span<const ep::TensorView> in) {
  if (in.size() <= 7 || !optional_input_present(in, 7))
    return support::err(failed("do_rotary=1 requires cos_cache"));
  if (in.size() <= 8 || !optional_input_present(in, 8))
    return support::err(failed("do_rotary=1 requires sin_cache"));
  const ep::TensorView &cos = in[7], &sin = in[8];
  if (cos.dims.size() != 2 || !std::equal(cos.dims.begin(), cos.dims.end(), sin.dims.begin(), sin.dims.end()))
    return support::err(failed("cos_cache and sin_cache must have equal rank-2 shapes"));
  const uint64_t rows = cos.dims[0], half = cos.dims[1];
  if (static_cast<int64_t>(half) < 0) return support::err(failed("rotary cache dimension is too large"));
  const uint64_t rotary_dim = 2 * half;
  if (rotary_dim == 0 || rotary_dim > p.head_dim())
    return support::err(failed(fmt::format(
        "rotary cache dimension {} implies rotary dimension {}, which must be positive and no "
        "larger than head_size {}",
        half, rotary_dim, p.head_dim())));
  RotaryInputs r;
  r.half = half;
  DOVRA_TRY(read_positions(p, in, r));
  int64_t largest = 0;
  for (int64_t v : r.q_positions) largest = std::max(largest, v);
  for (int64_t v : r.k_positions) largest = std::max(largest, v);
  if (static_cast<uint64_t>(largest) >= rows)
    return support::err(failed(fmt::format("rotary position {} exceeds cache rows {}", largest, rows)));
  const uint64_t count = (static_cast<uint64_t>(largest) + 1) * half;
  r.cos = DOVRA_TRY(read_rotary_cache_rows(cos, count));
  r.sin = DOVRA_TRY(read_rotary_cache_rows(sin, count));
  return r;
}

void apply_rotation(const GroupQueryAttentionKernel& kernel, Problem& p) {
  if (!p.rotary) return;
  apply_rotary_in_place(p.q, *p.rotary, p.rotary->q_positions, kernel.rotary_interleaved);
  apply_rotary_in_place(p.k, *p.rotary, p.rotary->k_positions, kernel.rotary_interleaved);
}

}  // namespace dovra::ep_cpu::gqa
