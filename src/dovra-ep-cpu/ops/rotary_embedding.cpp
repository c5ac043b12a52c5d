#include "dovra-ep-cpu/ops/rotary_embedding.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/direct_output.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/rotary/rotary.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr const char* kRotaryEmbeddingOp = "RotaryEmbedding";

// X as [batch, heads, seq, head_size] or [batch, seq, heads * head_size].
struct RotaryLayout {
  bool four_d = false;
  uint64_t batch = 0, heads = 0, seq = 0, head_size = 0;
  uint64_t rotary_dim = 0, half = 0;
};

uint64_t positive_or_zero(const ir::Node& node, std::string_view name) {
  const int64_t* v = lenient_int_attribute(node, name);
  return v != nullptr && *v > 0 ? static_cast<uint64_t>(*v) : 0;
}

ep::EpResult<RotaryLayout> rotary_layout_of(const RotaryEmbeddingKernel& k, std::span<const uint64_t> d) {
  RotaryLayout l;
  if (d.size() == 3) {
    if (k.num_heads == 0) return support::err(kernel_failed("RotaryEmbedding: num_heads must be set for a 3D input"));
    if (d[2] % k.num_heads != 0)
      return support::err(kernel_failed("RotaryEmbedding: hidden {} not divisible by num_heads {}", d[2], k.num_heads));
    l = {false, d[0], k.num_heads, d[1], d[2] / k.num_heads};
  } else if (d.size() == 4) {
    l = {true, d[0], d[1], d[2], d[3]};
  } else {
    return support::err(kernel_failed("RotaryEmbedding: X must be rank 3 or 4, got rank {}", d.size()));
  }
  l.rotary_dim = k.rotary_embedding_dim != 0 ? k.rotary_embedding_dim : l.head_size;
  if (l.rotary_dim % 2 != 0 || l.rotary_dim > l.head_size)
    return support::err(kernel_failed("RotaryEmbedding: rotary_embedding_dim {} invalid for head_size {}",
                                      l.rotary_dim, l.head_size));
  l.half = l.rotary_dim / 2;
  return l;
}

ep::EpResult<void> check_caches(const RotaryLayout& l, const ep::TensorView& cos, const ep::TensorView& sin,
                                bool with_positions) {
  std::span<const uint64_t> c = cos.dims;
  bool ok;
  if (with_positions) {
    if (c.size() != 2)
      return support::err(kernel_failed(
          "RotaryEmbedding: with position_ids, cos_cache/sin_cache must be rank 2 [max_position,{}], got {}", l.half,
          dims_text(c)));
    ok = c[1] == l.half;
  } else {
    ok = c.size() == 3 && c[0] == l.batch && c[1] == l.seq && c[2] == l.half;
  }
  if (!ok || !std::equal(c.begin(), c.end(), sin.dims.begin(), sin.dims.end()))
    return support::err(kernel_failed(
        "RotaryEmbedding: cos_cache/sin_cache shapes must match the resolved rotary dimension {}; got cos={}, sin={}",
        l.rotary_dim, dims_text(c), dims_text(sin.dims)));
  return support::ok;
}

// The element offset of each token's cache row, b outer and s inner.
ep::EpResult<std::vector<uint64_t>> cache_offsets(const RotaryLayout& l, const std::optional<std::vector<int64_t>>& ids,
                                                  uint64_t cos_count, uint64_t sin_count) {
  std::vector<uint64_t> offsets(l.batch * l.seq);
  for (uint64_t t = 0; t < offsets.size(); ++t) {
    int64_t pos = ids ? (*ids)[t] : static_cast<int64_t>(t);
    if (pos < 0) return support::err(kernel_failed("RotaryEmbedding: negative position id"));
    uint64_t offset, row_end;
    if (__builtin_mul_overflow(static_cast<uint64_t>(pos), l.half, &offset) ||
        __builtin_add_overflow(offset, l.half, &row_end))
      return support::err(kernel_failed("RotaryEmbedding: position {} exceeds cos/sin cache extent", pos));
    if (row_end > cos_count || row_end > sin_count)
      return support::err(
          kernel_failed("RotaryEmbedding: position {} exceeds cos/sin cache extent (row width {})", pos, l.half));
    offsets[t] = offset;
  }
  return offsets;
}

struct RotaryOperands {
  std::span<const float> x, cos, sin;
  std::span<const uint64_t> offsets;
};

// Rotates every head row of X into dst, chunk by chunk on the task runtime:
// a 4-D chunk is one (batch, head) plane, a 3-D chunk one token.
void rotate_all(const RotaryEmbeddingKernel& k, const RotaryLayout& l, const RotaryOperands& in,
                std::span<float> dst) {
  const RotaryVariant& body = rotary_body();
  const uint64_t hs = l.head_size;
  const uint64_t chunk = l.four_d ? l.seq * hs : l.heads * hs;
  const uint64_t chunks = l.four_d ? l.batch * l.heads : l.batch * l.seq;
  if (chunk == 0 || chunks == 0) return;
  auto rotate = [&](uint64_t value_offset, uint64_t token) {
    const uint64_t off = in.offsets[token];
    body.rotate({in.x.data() + value_offset, dst.data() + value_offset, in.cos.data() + off,
                 in.sin.data() + off, l.half, hs, k.interleaved});
  };
  const uint64_t min_chunks =
      in.x.size() < 65536 ? std::max<uint64_t>(chunks, 1) : std::max<uint64_t>(1, (16384 + chunk - 1) / chunk);
  task_runtime::parallel_for_chunks(dst.size(), chunk, min_chunks, [&](uint64_t first, uint64_t end) {
    for (uint64_t c = first; c < end; ++c) {
      if (l.four_d) {
        const uint64_t b = c / l.heads;
        for (uint64_t s = 0; s < l.seq; ++s) rotate(c * chunk + s * hs, b * l.seq + s);
      } else {
        for (uint64_t h = 0; h < l.heads; ++h) rotate(c * chunk + h * hs, c);
      }
    }
  });
}

}  // namespace

RotaryEmbeddingKernel RotaryEmbeddingKernel::create(const ir::Node& node, bool com_microsoft) {
  RotaryEmbeddingKernel k;
  k.num_heads = positive_or_zero(node, "num_heads");
  k.rotary_embedding_dim = positive_or_zero(node, "rotary_embedding_dim");
  const int64_t* inter = lenient_int_attribute(node, "interleaved");
  k.interleaved = inter != nullptr && *inter != 0;
  k.com_microsoft = com_microsoft;
  return k;
}

ep::EpResult<void> RotaryEmbeddingKernel::execute(std::span<const ep::TensorView> in,
                                                  std::span<ep::TensorViewMut> out) const {
  DOVRA_TRY(check_arity(kRotaryEmbeddingOp, in.size(), 3, 4, out.size(), 1));
  if (com_microsoft && in.size() < 4)
    return support::err(
        kernel_failed("RotaryEmbedding (com.microsoft): expected 4 inputs (X, position_ids, cos_cache, sin_cache)"));
  const ep::TensorView& xv = in[0];
  const ep::TensorView& cosv = in[com_microsoft ? 2 : 1];
  const ep::TensorView& sinv = in[com_microsoft ? 3 : 2];
  const ep::TensorView* idv = com_microsoft ? &in[1] : (optional_input_present(in, 3) ? &in[3] : nullptr);
  F32Input x = DOVRA_TRY(kernel_input_as_f32(kRotaryEmbeddingOp, xv));
  F32Input cos = DOVRA_TRY(kernel_input_as_f32(kRotaryEmbeddingOp, cosv));
  F32Input sin = DOVRA_TRY(kernel_input_as_f32(kRotaryEmbeddingOp, sinv));
  std::optional<std::vector<int64_t>> ids;
  if (idv != nullptr) ids = DOVRA_TRY(read_index_input_i64(*idv));
  const RotaryLayout l = DOVRA_TRY(rotary_layout_of(*this, xv.dims));
  if (x.size() == 0) return write_output_from_f32(kRotaryEmbeddingOp, out[0], {});
  DOVRA_TRY(check_caches(l, cosv, sinv, ids.has_value()));
  if (ids && ids->size() != l.batch * l.seq)
    return support::err(kernel_failed(
        "RotaryEmbedding: position_ids has {} elements, expected {} ([batch={}, seq={}]); shape {}", ids->size(),
        l.batch * l.seq, l.batch, l.seq, dims_text(idv->dims)));
  const std::vector<uint64_t> offsets = DOVRA_TRY(cache_offsets(l, ids, cos.size(), sin.size()));
  const RotaryOperands operands{x.values(), cos.values(), sin.values(), offsets};
  const std::vector<ByteRange> ranges = input_byte_ranges({x.values(), cos.values(), sin.values()});
  if (output_accepts_direct_f32(out[0], x.size(), ranges)) {
    rotate_all(*this, l, operands, out[0].contiguous_span<float>());
    return support::ok;
  }
  std::vector<float> result(x.size(), 0.0f);
  rotate_all(*this, l, operands, result);
  return write_output_from_f32(kRotaryEmbeddingOp, out[0], result);
}

}  // namespace dovra::ep_cpu
