// The working records GroupQueryAttention's steps pass along: inputs read
// into f32 head-major buffers and validated, the present cache the attention
// reads, and the steps themselves (validation, rotation, cache update,
// attention).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/ops/group_query_attention.hpp"

namespace dovra::ep_cpu::gqa {

inline constexpr const char* kOp = "GroupQueryAttention";

// A kernel failure whose message starts with the operator's name.
inline ep::EpError failed(std::string_view message) {
  return ep::EpError::kernel_failed(fmt::format("{}: {}", kOp, message));
}

// An f32 buffer laid out [batch, heads, seq, head_size].
struct BnshTensor {
  std::vector<float> data;
  uint64_t batch = 0, heads = 0, seq = 0, head_size = 0;
};

// A past cache's elements: an f32 list of our own, or the input's own
// Float32, Float16 or BFloat16 elements read in place.
struct OwnedF32 {
  std::vector<float> values;
};
struct BorrowedF32 {
  std::span<const float> values;
};
struct BorrowedF16 {
  std::span<const uint16_t> bits;
};
struct BorrowedBf16 {
  std::span<const uint16_t> bits;
};
using PastKvStorage = std::variant<OwnedF32, BorrowedF32, BorrowedF16, BorrowedBf16>;

struct PastKvCache {
  PastKvStorage storage;
  uint64_t max_seq = 0;  // P
  uint64_t head_size = 0;
  uint64_t batch = 0;
};

// Rotary tables (the first rows a position needs) and the positions of the
// query and new key rows, [batch, seq] each.
struct RotaryInputs {
  std::vector<float> cos, sin;
  uint64_t half = 0;
  std::vector<int64_t> q_positions, k_positions;
};

// Everything execution needs, read and checked.
struct Problem {
  BnshTensor q, k, v;
  std::optional<PastKvCache> past_key, past_value;
  uint64_t total_sequence_length = 0;
  std::vector<uint64_t> totals;         // t_b = seqlens_k[b] + 1
  std::vector<uint64_t> past_lengths;   // t_b - Skv
  std::vector<uint64_t> query_offsets;  // t_b - S
  std::optional<std::vector<float>> head_sink;
  std::optional<RotaryInputs> rotary;

  uint64_t batch() const { return q.batch; }
  uint64_t q_len() const { return q.seq; }
  uint64_t kv_len() const { return k.seq; }
  uint64_t head_dim() const { return q.head_size; }
  uint64_t past_max() const { return past_key ? past_key->max_seq : 0; }
  // T: the present cache's rows per block.
  uint64_t present_len() const;
};

// The validation sequence, in its order; nothing is written to any output.
ep::EpResult<Problem> read_and_validate(const GroupQueryAttentionKernel& kernel,
                                        std::span<const ep::TensorView> inputs,
                                        size_t output_count);

// The rotary tables and positions (do_rotary only), checked.
ep::EpResult<RotaryInputs> read_rotary_inputs(const Problem& p, std::span<const ep::TensorView> inputs);

// Rotates Q and the new K in place (do_rotary only).
void apply_rotation(const GroupQueryAttentionKernel& kernel, Problem& p);

// The present key and value data the attention reads, [B, Nk, T, D] each.
struct PresentCache {
  enum class Strategy : uint8_t { InPlaceF32, DirectF32, InPlaceHalf, Fresh };
  Strategy strategy = Strategy::Fresh;
  std::span<const float> key, value;
  std::unique_ptr<float[]> owned_key, owned_value;  // InPlaceHalf and Fresh
};

// Chooses the strategy from the views and brings the cache up to date.
PresentCache update_present_cache(const GroupQueryAttentionKernel& kernel, const Problem& p,
                                  std::span<const ep::TensorView> inputs,
                                  std::span<ep::TensorViewMut> outputs);

// The attention of every query row into `result`, token-major [B, S, N, Dv]
// (the operator's output layout); every value is written.
void attend(const GroupQueryAttentionKernel& kernel, const Problem& p, const PresentCache& present,
            std::optional<GqaPathChoice> forced, std::span<float> result);

// Writes f32 values into an output of any float type, with the kernel's
// element-count message.
ep::EpResult<void> write_gqa_output(const ep::TensorViewMut& out, std::span<const float> values);

}  // namespace dovra::ep_cpu::gqa
