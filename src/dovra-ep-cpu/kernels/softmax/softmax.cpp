#include "dovra-ep-cpu/kernels/softmax/softmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr float kSoftmaxNegInf = -std::numeric_limits<float>::infinity();
constexpr uint64_t kChunkBytes = 32768;
constexpr uint8_t kSoftmaxLedgerKind = 5;
// Log-softmax work one task must at least get to pay for its hand-off (about
// 16 us of work on one core, against a few microseconds to hand it over).
constexpr uint64_t kLogSoftmaxTaskElements = 16384;

const SoftmaxRowVariant kSoftmaxVariants[] = {
    {"f32_softmax_row__scalar", support::IsaTier::Scalar, softmax_row__scalar},
    {"f32_softmax_row__avx2", support::IsaTier::Avx2, softmax_row__avx2},
};

const LogSoftmaxRowsVariant kLogVariants[] = {
    {"f32_log_softmax_rows__scalar", support::IsaTier::Scalar, log_softmax_rows__scalar},
    {"f32_log_softmax_rows__avx2", support::IsaTier::Avx2, log_softmax_rows__avx2},
};

// A NaN never compares greater, so it never becomes the maximum.
inline float fold_max(float m, float x) { return x > m ? x : m; }

// The maximum of a line of n elements spaced `step` apart.
float line_max(const float* x, uint64_t n, uint64_t step) {
  float m = kSoftmaxNegInf;
  for (uint64_t j = 0; j < n; ++j) m = fold_max(m, x[j * step]);
  return m;
}

// Calls body(x, y) with the first element of every line of the [outer,
// axis_len, inner] arrays, lines in row-major order of (outer, inner). Lines
// are independent, so blocks of outer indices go to the task pool when the
// work is large; each line is still computed whole by one thread.
template <class Body>
void for_each_line(std::span<const float> in, std::span<float> out, uint64_t outer,
                   uint64_t axis_len, uint64_t inner, Body body) {
  DOVRA_ASSERT(in.size() == outer * axis_len * inner && out.size() == in.size(),
               "softmax lines: buffers differ from the shape");
  const uint64_t block = axis_len * inner;
  const uint64_t per = std::max<uint64_t>(1, task_runtime::kSoftmaxParallelMinElements / block);
  task_runtime::parallel_for_chunks(outer, per, 1, [&](uint64_t first, uint64_t end) {
    for (uint64_t o = first * per; o < std::min(outer, end * per); ++o)
      for (uint64_t i = 0; i < inner; ++i)
        body(in.data() + o * block + i, out.data() + o * block + i);
  });
}

// Rows per chunk: as many whole rows as fit in 32 KiB, at least one.
uint64_t rows_per_chunk(uint64_t row_len, uint64_t rows) {
  uint64_t row_bytes = 0;
  if (__builtin_mul_overflow(row_len, uint64_t{4}, &row_bytes) || row_bytes > kChunkBytes) return 1;
  return std::min(kChunkBytes / row_bytes, rows);
}

// Element offset of global row g inside the mask (the row's first element).
int64_t mask_row_offset(const SoftmaxMask& mask, uint64_t g) {
  size_t k = mask.dims.size();
  int64_t v = 0;
  for (size_t j = k - 1; j-- > 0;) {
    uint64_t d = std::max<uint64_t>(mask.dims[j], 1);
    v += mask.strides[j] * static_cast<int64_t>(g % d);
    g /= d;
  }
  return v;
}

// x * scale + term, the product rounded before the sum.
inline float scaled_plus(float x, float scale, float term) {
  float p = x * scale;
  return p + term;
}

void apply_scale_and_mask(std::span<float> rows, uint64_t first_row, uint64_t row_len,
                          const SoftmaxMask& mask, float scale) {
  if (mask.data.empty()) {
    if (scale != 1.0f)
      for (float& x : rows) x *= scale;
    return;
  }
  if (mask.dims.empty()) {
    float term = mask.data[0];
    for (float& x : rows) x = scaled_plus(x, scale, term);
    return;
  }
  DOVRA_ASSERT(mask.strides.size() == mask.dims.size(), "softmax mask strides differ from its dims");
  int64_t w = mask.strides.back();
  auto size = static_cast<int64_t>(mask.data.size());
  uint64_t count = rows.size() / row_len;
  for (uint64_t r = 0; r < count; ++r) {
    float* row = rows.data() + r * row_len;
    int64_t v = mask_row_offset(mask, first_row + r);
    int64_t step = w <= 0 ? 0 : w;
    int64_t last = v + step * static_cast<int64_t>(row_len - 1);
    DOVRA_ASSERT(v >= 0 && v < size && last >= 0 && last < size,
                 "softmax mask view runs past its data");
    for (uint64_t j = 0; j < row_len; ++j)
      row[j] = scaled_plus(row[j], scale, mask.data[v + step * static_cast<int64_t>(j)]);
  }
}

}  // namespace

void softmax_row__scalar(const float* src, float* dst, uint64_t n) {
  float m0 = kSoftmaxNegInf, m1 = kSoftmaxNegInf, m2 = kSoftmaxNegInf, m3 = kSoftmaxNegInf;
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    m0 = fold_max(m0, src[i]);
    m1 = fold_max(m1, src[i + 1]);
    m2 = fold_max(m2, src[i + 2]);
    m3 = fold_max(m3, src[i + 3]);
  }
  float m = fold_max(fold_max(m0, m1), fold_max(m2, m3));
  for (; i < n; ++i) m = fold_max(m, src[i]);
  float sum = 0.0f;
  for (i = 0; i < n; ++i) {
    float e = std::exp(src[i] - m);
    dst[i] = e;
    sum += e;
  }
  float r = 1.0f / sum;
  for (i = 0; i < n; ++i) dst[i] *= r;
}

void log_softmax_rows__scalar(const float* src, float* dst, uint64_t rows, uint64_t n) {
  for (uint64_t r = 0; r < rows; ++r, src += n, dst += n) {
    float m = line_max(src, n, 1);
    float s = 0.0f;
    for (uint64_t j = 0; j < n; ++j) s += std::exp(src[j] - m);
    float l = std::log(s);
    for (uint64_t j = 0; j < n; ++j) {
      float d = src[j] - m;
      dst[j] = d - l;
    }
  }
}

std::span<const SoftmaxRowVariant> softmax_row_variants() { return kSoftmaxVariants; }
std::span<const LogSoftmaxRowsVariant> log_softmax_rows_variants() { return kLogVariants; }

SoftmaxRowFn best_softmax_row() {
  return pick_variant(kSoftmaxVariants).row;
}

LogSoftmaxRowsFn best_log_softmax_rows() { return pick_variant(kLogVariants).rows; }

void softmax_rows(std::span<const float> src, std::span<float> dst, uint64_t row_len) {
  DOVRA_ASSERT(src.size() == dst.size() && row_len != 0 && src.size() % row_len == 0,
               "softmax rows: buffers do not hold whole rows");
  SoftmaxRowFn row = best_softmax_row();
  for (uint64_t first = 0; first < src.size(); first += row_len)
    row(src.data() + first, dst.data() + first, row_len);
}

void softmax_rows_in_place(std::span<float> buf, uint64_t row_len) {
  softmax_rows(buf, buf, row_len);
}

void softmax_axis(std::span<const float> in, std::span<float> out, uint64_t outer,
                  uint64_t axis_len, uint64_t inner) {
  if (outer == 0 || axis_len == 0 || inner == 0) return;
  uint64_t n = outer * axis_len * inner;
  DOVRA_ASSERT(in.size() == n && out.size() == n, "softmax: buffers differ from the shape");
  if (inner == 1) {
    task_runtime::softmax_parallel_rows(outer, axis_len, n,
                                        [&](uint64_t, uint64_t first, uint64_t end) {
                                          record_softmax_dispatch(end - first);
                                          softmax_rows(in.subspan(first, end - first),
                                                       out.subspan(first, end - first), axis_len);
                                        });
    return;
  }
  for_each_line(in, out, outer, axis_len, inner, [&](const float* x, float* y) {
    float m = line_max(x, axis_len, inner);
    float s = 0.0f;
    for (uint64_t j = 0; j < axis_len; ++j) {
      float e = std::exp(x[j * inner] - m);
      y[j * inner] = e;
      s += e;
    }
    float r = 1.0f / s;
    for (uint64_t j = 0; j < axis_len; ++j) y[j * inner] *= r;
  });
}

void log_softmax_axis(std::span<const float> in, std::span<float> out, uint64_t outer,
                      uint64_t axis_len, uint64_t inner) {
  if (outer == 0 || axis_len == 0 || inner == 0) return;
  if (inner == 1) {
    uint64_t n = outer * axis_len;
    DOVRA_ASSERT(in.size() == n && out.size() == n, "log-softmax: buffers differ from the shape");
    LogSoftmaxRowsFn rows = best_log_softmax_rows();
    // Chunks of whole groups of 8 rows (the vector body's tile), and tasks
    // of at least kLogSoftmaxTaskElements, so a small input wakes only as
    // many threads as its work pays for.
    uint64_t chunk_rows = std::max<uint64_t>(1, kChunkBytes / 4 / axis_len);
    chunk_rows = std::min(outer, (chunk_rows + 7) / 8 * 8);
    uint64_t chunk_elems = chunk_rows * axis_len;
    uint64_t per_task = std::max<uint64_t>(
        1, (kLogSoftmaxTaskElements + chunk_elems - 1) / chunk_elems);
    task_runtime::parallel_for_chunks(outer, chunk_rows, per_task, [&](uint64_t c0, uint64_t c1) {
      uint64_t first = c0 * chunk_rows, end = std::min(outer, c1 * chunk_rows);
      rows(in.data() + first * axis_len, out.data() + first * axis_len, end - first, axis_len);
    });
    return;
  }
  for_each_line(in, out, outer, axis_len, inner, [&](const float* x, float* y) {
    float m = line_max(x, axis_len, inner);
    float s = 0.0f;
    for (uint64_t j = 0; j < axis_len; ++j) s += std::exp(x[j * inner] - m);
    float l = std::log(s);
    for (uint64_t j = 0; j < axis_len; ++j) {
      float d = x[j * inner] - m;
      y[j * inner] = d - l;
    }
  });
}

void scaled_masked_softmax_chunk(std::span<float> scores, uint64_t first_row, uint64_t row_len,
                                 const SoftmaxMask& mask, float scale) {
  if (row_len == 0) return;
  uint64_t rows = scores.size() / row_len;
  if (rows == 0) return;
  uint64_t per = rows_per_chunk(row_len, rows);
  for (uint64_t r = 0; r < rows; r += per) {
    uint64_t count = std::min(per, rows - r);
    std::span<float> sub = scores.subspan(r * row_len, count * row_len);
    apply_scale_and_mask(sub, first_row + r, row_len, mask, scale);
    record_softmax_dispatch(sub.size());
    softmax_rows_in_place(sub, row_len);
  }
}

void scaled_masked_softmax_rows(std::span<float> scores, uint64_t rows, uint64_t row_len,
                                const SoftmaxMask& mask, float scale) {
  if (rows == 0 || row_len == 0) return;
  uint64_t n = rows * row_len;
  DOVRA_ASSERT(scores.size() == n, "scaled softmax: scores differ from rows * row_len");
  task_runtime::softmax_parallel_rows(
      rows, row_len, n, [&](uint64_t first_row, uint64_t first, uint64_t end) {
        scaled_masked_softmax_chunk(scores.subspan(first, end - first), first_row, row_len, mask,
                                    scale);
      });
}

void record_softmax_dispatch(uint64_t n) {
  if (!gemm::dispatch_ledger_enabled()) return;
  gemm::record_dispatch_ledger_entry(gemm::DispatchLedgerEntry{
      "f32", gemm::pool_threads(), n, 1, 1, kSoftmaxLedgerKind, gemm::ledger_isa_tier(), 0});
}

}  // namespace dovra::ep_cpu
