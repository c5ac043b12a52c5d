#include "dovra-ep-cpu/kernels/attention_layout/attention_layout.hpp"

#include <algorithm>

#include "dovra-ep-cpu/direct_output.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

// body(first, end) over `blocks` blocks of `block_len` elements each, on the
// task runtime when the whole is large enough and splitting is allowed.
template <class Body>
void for_blocks(uint64_t blocks, uint64_t block_len, bool may_split, Body&& body) {
  const uint64_t n = blocks * block_len;
  if (!may_split || n <= kSplitElements || block_len == 0) return body(uint64_t{0}, blocks);
  const uint64_t grain = std::max<uint64_t>(1, (kSplitElements + block_len) / block_len);
  task_runtime::parallel_for_chunks(n, block_len, grain, [&](uint64_t first, uint64_t end) {
    body(first, end);
  });
}

}  // namespace

void token_major_to_head_major(std::span<const float> src, uint64_t row_len, uint64_t offset,
                               std::span<const float> bias, HeadMajorTensor& dst, bool may_split) {
  const uint64_t d = dst.head_size, seq = dst.seq, heads = dst.heads;
  DOVRA_ASSERT(dst.batch * seq == 0 || (offset + heads * d <= row_len &&
                                        dst.batch * seq * row_len <= src.size()),
               "token-major source smaller than its head-major copy");
  DOVRA_ASSERT(bias.empty() || bias.size() >= heads * d, "attention bias shorter than its heads");
  dst.data.resize(dst.element_count());
  // One (batch, head) block per work item.
  for_blocks(dst.batch * heads, seq * d, may_split, [&](uint64_t first, uint64_t end) {
    for (uint64_t bh = first; bh < end; ++bh) {
      const uint64_t b = bh / heads, n = bh % heads;
      float* out = dst.data.data() + bh * seq * d;
      for (uint64_t s = 0; s < seq; ++s) {
        const float* row = src.data() + (b * seq + s) * row_len + offset + n * d;
        if (bias.empty()) {
          std::copy_n(row, d, out + s * d);
        } else {
          const float* add = bias.data() + n * d;
          for (uint64_t c = 0; c < d; ++c) out[s * d + c] = row[c] + add[c];
        }
      }
    }
  });
}

void head_major_to_token_major(std::span<const float> src, uint64_t batch, uint64_t heads,
                               uint64_t seq, uint64_t head_size, std::span<float> dst,
                               bool may_split) {
  const uint64_t d = head_size, width = heads * d;
  DOVRA_ASSERT(src.size() >= batch * heads * seq * d && dst.size() >= batch * seq * width,
               "head-major rearrangement over short buffers");
  // One output token row per work item.
  for_blocks(batch * seq, width, may_split, [&](uint64_t first, uint64_t end) {
    for (uint64_t bs = first; bs < end; ++bs) {
      const uint64_t b = bs / seq, s = bs % seq;
      for (uint64_t n = 0; n < heads; ++n)
        std::copy_n(src.data() + ((b * heads + n) * seq + s) * d, d, dst.data() + bs * width + n * d);
    }
  });
}

ep::EpResult<void> write_token_major_output(std::string_view op, const ep::TensorViewMut& out,
                                            std::span<const float> src, uint64_t batch, uint64_t heads,
                                            uint64_t seq, uint64_t head_size, bool may_split) {
  const uint64_t n = batch * heads * seq * head_size;
  if (output_accepts_direct_f32(out, n, {})) {
    head_major_to_token_major(src, batch, heads, seq, head_size, out.contiguous_span<float>(), may_split);
    return support::ok;
  }
  std::vector<float> tokens(n);
  head_major_to_token_major(src, batch, heads, seq, head_size, tokens, may_split);
  return write_output_from_f32(op, out, tokens);
}

bool past_fits(const HeadMajorTensor& past, const HeadMajorTensor& current) {
  return past.batch == current.batch && past.heads == current.heads &&
         past.head_size == current.head_size;
}

HeadMajorTensor concat_past_kv(const HeadMajorTensor* past, HeadMajorTensor current,
                               bool may_split) {
  if (past == nullptr) return current;
  DOVRA_ASSERT(past_fits(*past, current), "past cache of another shape than the current rows");
  const uint64_t d = current.head_size, p = past->seq, l = current.seq;
  HeadMajorTensor out{{}, current.batch, current.heads, p + l, d};
  out.data.resize(out.element_count());
  for_blocks(current.batch * current.heads, (p + l) * d, may_split,
             [&](uint64_t first, uint64_t end) {
               for (uint64_t bh = first; bh < end; ++bh) {
                 float* dst = out.data.data() + bh * (p + l) * d;
                 std::copy_n(past->data.data() + bh * p * d, p * d, dst);
                 std::copy_n(current.data.data() + bh * l * d, l * d, dst + p * d);
               }
             });
  return out;
}

}  // namespace dovra::ep_cpu
