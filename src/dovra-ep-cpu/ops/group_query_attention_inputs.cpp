// GroupQueryAttention's inputs: Q, K and V read into head-major f32 buffers
// (packed or separate), the past caches read in place where their layout
// allows, the per-row lengths, the head sinks and the rotary tables, each
// checked in the order users see the refusals.
#include <algorithm>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/ops/group_query_attention_parts.hpp"

namespace dovra::ep_cpu::gqa {
namespace {

using ir::DataType;

// Copies a [B, S, heads * D] token-major block (whose rows are `row_len`
// wide, this block starting at `offset` in each) into `dst` head-major.
void to_head_major(std::span<const float> src, uint64_t row_len, uint64_t offset, BnshTensor& dst) {
  const uint64_t d = dst.head_size, s_len = dst.seq, heads = dst.heads;
  dst.data.assign(dst.batch * heads * s_len * d, 0.0f);
  for (uint64_t b = 0; b < dst.batch; ++b)
    for (uint64_t s = 0; s < s_len; ++s) {
      const float* row = src.data() + (b * s_len + s) * row_len + offset;
      for (uint64_t h = 0; h < heads; ++h)
        std::copy_n(row + h * d, d, dst.data.data() + ((b * heads + h) * s_len + s) * d);
    }
}

ep::EpResult<BnshTensor> read_unpacked_qkv_input(const ep::TensorView& view, uint64_t heads,
                                                 std::string_view name) {
  if (view.dims.size() != 3)
    return support::err(failed(fmt::format("unpacked {} must be rank 3 [B,S,H*D], got {}", name,
                                            dims_text(view.dims))));
  const uint64_t hidden = view.dims[2];
  if (hidden % heads != 0)
    return support::err(failed(fmt::format("{} hidden size {} is not divisible by {} heads", name,
                                            hidden, heads)));
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kOp, view));
  BnshTensor t{{}, view.dims[0], heads, view.dims[1], hidden / heads};
  to_head_major(x.values(), hidden, 0, t);
  return t;
}

struct Qkv {
  BnshTensor q, k, v;
};

ep::EpResult<Qkv> split_packed_qkv(const ep::TensorView& view, uint64_t n, uint64_t nk) {
  if (view.dims.size() != 3)
    return support::err(failed(
        fmt::format("packed query must be rank 3 [B,S,(N+2*Nk)*D], got {}", dims_text(view.dims))));
  const uint64_t hidden = view.dims[2], width = n + 2 * nk;
  if (hidden % width != 0)
    return support::err(failed(fmt::format(
        "packed QKV hidden size {} is not divisible by num_heads + 2*kv_num_heads ({})", hidden,
        width)));
  if (hidden < width) return support::err(failed("packed QKV head size must be positive"));
  const uint64_t d = hidden / width, b = view.dims[0], s = view.dims[1];
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kOp, view));
  Qkv out{{{}, b, n, s, d}, {{}, b, nk, s, d}, {{}, b, nk, s, d}};
  to_head_major(x.values(), hidden, 0, out.q);
  to_head_major(x.values(), hidden, n * d, out.k);
  to_head_major(x.values(), hidden, (n + nk) * d, out.v);
  return out;
}

ep::EpResult<PastKvCache> read_past_kv_input(const ep::TensorView& view, uint64_t nk,
                                             std::string_view name) {
  if (view.dims.size() != 4 || view.dims[1] != nk)
    return support::err(failed(fmt::format("{} must use BNSH layout [B,{},S,D], got {}", name, nk,
                                           dims_text(view.dims))));
  DOVRA_TRY(view.check_raw_layout());
  PastKvCache cache{OwnedF32{}, view.dims[2], view.dims[3], view.dims[0]};
  if (view.element_count() == 0) return cache;
  if (view.is_contiguous()) {
    switch (view.dtype) {
      case DataType::Float32: cache.storage = BorrowedF32{view.contiguous_span<float>()}; return cache;
      case DataType::Float16: cache.storage = BorrowedF16{view.contiguous_span<uint16_t>()}; return cache;
      case DataType::BFloat16: cache.storage = BorrowedBf16{view.contiguous_span<uint16_t>()}; return cache;
      default: break;
    }
  }
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kOp, view));
  cache.storage = OwnedF32{std::vector<float>(x.values().begin(), x.values().end())};
  return cache;
}

ep::EpResult<std::vector<int64_t>> read_seqlens_k(const ep::TensorView& view, uint64_t batch) {
  if (view.dtype != DataType::Int32)
    return support::err(failed(fmt::format("seqlens_k must be int32, got {}", ir::data_type_name(view.dtype))));
  std::span<const uint64_t> d = view.dims;
  if (d.empty() && batch != 1)
    return support::err(failed(fmt::format(
        "scalar seqlens_k can only be promoted to [1] when batch_size is 1, got batch_size {}; "
        "provide int32 [batch_size] values for every row",
        batch)));
  bool accepted = d.empty() || (d.size() == 1 && d[0] == batch) ||
                  (d.size() == 2 && d[0] == batch && d[1] == 1);
  if (!accepted)
    return support::err(failed(fmt::format(
        "seqlens_k must be int32 [batch_size], [batch_size, 1], or a scalar for batch_size 1; got "
        "shape {}",
        dims_text(d))));
  return read_index_input_i64(view);
}

ep::EpResult<uint64_t> read_total_sequence_length(const ep::TensorView& view) {
  std::vector<int64_t> v = DOVRA_TRY(read_index_input_i64(view));
  if (v.size() != 1 || v[0] < 0)
    return support::err(failed("total_sequence_length must be one non-negative int32 scalar"));
  return static_cast<uint64_t>(v[0]);
}

// Steps 3 and 4: the key/value pairing and the attention bias.
ep::EpResult<void> check_pairing(std::span<const ep::TensorView> in) {
  if (optional_input_present(in, 1) != optional_input_present(in, 2))
    return support::err(failed(
        "key and value must both be present for unpacked Q/K/V or both absent for packed QKV"));
  if (in.size() > 10 && optional_input_present(in, 10))
    return support::err(failed("attention_bias is not yet supported"));
  return support::ok;
}

// Step 8: separate Q, K and V when a key is given, else the packed form.
ep::EpResult<Qkv> read_qkv(const GroupQueryAttentionKernel& kernel,
                           std::span<const ep::TensorView> in) {
  if (!optional_input_present(in, 1))
    return split_packed_qkv(in[0], kernel.num_heads, kernel.kv_num_heads);
  Qkv out;
  out.q = DOVRA_TRY(read_unpacked_qkv_input(in[0], kernel.num_heads, "query"));
  out.k = DOVRA_TRY(read_unpacked_qkv_input(in[1], kernel.kv_num_heads, "key"));
  out.v = DOVRA_TRY(read_unpacked_qkv_input(in[2], kernel.kv_num_heads, "value"));
  return out;
}

ep::EpResult<std::optional<std::vector<float>>> read_head_sink(const GroupQueryAttentionKernel& kernel,
                                                               std::span<const ep::TensorView> in) {
  if (in.size() <= 11 || !optional_input_present(in, 11)) return std::optional<std::vector<float>>();
  const ep::TensorView& v = in[11];
  if (v.dims.size() != 1 || v.dims[0] != kernel.num_heads)
    return support::err(failed(fmt::format("head_sink must have shape [{}], got {}", kernel.num_heads,
                                           dims_text(v.dims))));
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kOp, v));
  return std::optional(std::vector<float>(x.values().begin(), x.values().end()));
}

ep::EpResult<void> check_pasts(const Problem& p) {
  if (!p.past_key) return support::ok;
  const PastKvCache &k = *p.past_key, &v = *p.past_value;
  if (k.batch != p.batch() || v.batch != p.batch() || k.max_seq != v.max_seq ||
      k.head_size != p.head_dim() || v.head_size != p.head_dim())
    return support::err(failed("past_key/past_value dimensions are incompatible with Q/K/V"));
  return support::ok;
}

// Steps 12 to 14: the per-row lengths against the total and the caches.
ep::EpResult<void> read_lengths(Problem& p, std::span<const ep::TensorView> in) {
  std::vector<int64_t> seqlens = DOVRA_TRY(read_seqlens_k(in[5], p.batch()));
  for (int64_t s : seqlens)
    if (s < 0) return support::err(failed("seqlens_k must be non-negative int32 [batch_size]"));
  p.total_sequence_length = DOVRA_TRY(read_total_sequence_length(in[6]));
  uint64_t longest = 0;
  for (int64_t s : seqlens) {
    p.totals.push_back(static_cast<uint64_t>(s) + 1);
    longest = std::max(longest, p.totals.back());
  }
  if (longest != p.total_sequence_length)
    return support::err(failed(fmt::format("total_sequence_length {} must equal max(seqlens_k + 1)",
                                           p.total_sequence_length)));
  for (uint64_t t : p.totals) {
    if (t < p.kv_len()) return support::err(failed("seqlens_k + 1 is shorter than current key sequence"));
    if (t - p.kv_len() > p.past_max())
      return support::err(failed("effective past length exceeds past cache extent"));
    if (t < p.q_len()) return support::err(failed("total sequence is shorter than query sequence"));
    p.past_lengths.push_back(t - p.kv_len());
    p.query_offsets.push_back(t - p.q_len());
  }
  return support::ok;
}

}  // namespace

uint64_t Problem::present_len() const {
  return past_key ? std::max(past_key->max_seq, total_sequence_length) : total_sequence_length;
}

ep::EpResult<Problem> read_and_validate(const GroupQueryAttentionKernel& kernel,
                                        std::span<const ep::TensorView> in, size_t output_count) {
  DOVRA_TRY(check_arity(kOp, in.size(), 7, 14, output_count, 1));
  if (output_count >= 4) return support::err(failed("output_qk is not yet supported"));
  DOVRA_TRY(check_pairing(in));
  Problem p;
  p.head_sink = DOVRA_TRY(read_head_sink(kernel, in));
  if ((in.size() > 12 && optional_input_present(in, 12)) ||
      (in.size() > 13 && optional_input_present(in, 13)))
    return support::err(failed("quantized-cache k_scale/v_scale inputs are not yet supported"));
  if (kernel.local_window_size != -1 && kernel.local_window_size < 1)
    return support::err(failed("local_window_size must be -1 or a positive integer"));
  Qkv qkv = DOVRA_TRY(read_qkv(kernel, in));
  p.q = std::move(qkv.q), p.k = std::move(qkv.k), p.v = std::move(qkv.v);
  if (p.q.batch != p.k.batch || p.k.batch != p.v.batch || p.k.seq != p.v.seq ||
      p.q.head_size != p.k.head_size || p.k.head_size != p.v.head_size)
    return support::err(failed("incompatible query/key/value batch, sequence, or head dimensions"));
  if (optional_input_present(in, 3) != optional_input_present(in, 4))
    return support::err(failed("past_key and past_value must be provided together"));
  if (optional_input_present(in, 3)) {
    p.past_key = DOVRA_TRY(read_past_kv_input(in[3], kernel.kv_num_heads, "past_key"));
    p.past_value = DOVRA_TRY(read_past_kv_input(in[4], kernel.kv_num_heads, "past_value"));
  }
  DOVRA_TRY(check_pasts(p));
  DOVRA_TRY(read_lengths(p, in));
  if (kernel.do_rotary) p.rotary = DOVRA_TRY(read_rotary_inputs(p, in));
  return p;
}

}  // namespace dovra::ep_cpu::gqa
