// The portable parts of the block-quantised SGEMM: scale reads, the
// one-column and eight-column 4-bit dequantisers, the 8-bit panel fill, the
// jobs and the driver.
#include "dovra-ep-cpu/kernels/gemm/sgemm_nbits.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {

using nbits_detail::column_start;
using nbits_detail::nbits4_zero_point;

namespace {

const Nbits4DequantVariant kVariants[] = {
    {"u4_dequant_cols8__scalar", support::IsaTier::Scalar, u4_dequant_cols8__scalar},
    {"u4_dequant_cols8__avx2", support::IsaTier::Avx2, u4_dequant_cols8__avx2},
};

void check_index(uint64_t index, uint64_t len, const char* what) { DOVRA_ASSERT(index < len, what); }

float nbits8_zero_point(const NBitsWeightView& w, uint64_t column, uint64_t block) {
  if (w.zero_points == nullptr) return 128.0f;
  uint64_t byte = column * w.nb + block;
  check_index(byte, w.zero_points_len, "sgemm_nbits: zero-point index out of range");
  return static_cast<float>(w.zero_points[byte]);
}

// Depth steps kb .. kb + kc - 1 of one column into one lane, in runs that
// stay inside one block: the block's scale and zero point fetched once per
// run, then (q - z) * s for each step, code(t) being the code of depth t.
template <class Code>
void dequant_col_runs(const NBitsWeightView& w, const BlockScaleView& scales, uint64_t column,
                      uint64_t kb, uint64_t kc, uint64_t lane, float* panel, uint64_t panel_len,
                      float (*zero_point)(const NBitsWeightView&, uint64_t, uint64_t), Code code) {
  for (uint64_t t = kb; t < kb + kc;) {
    const uint64_t b = t / w.bs;
    const uint64_t run_end = std::min(kb + kc, (b + 1) * w.bs);
    const float s = block_scale_at(scales, column * w.nb + b);
    const float z = zero_point(w, column, b);
    check_index((run_end - 1 - kb) * kSgemmNr + lane, panel_len, "sgemm_nbits: panel index out of range");
    for (; t < run_end; ++t) panel[(t - kb) * kSgemmNr + lane] = (code(t) - z) * s;
  }
}

const NbitsPanelSource& source_of(const SgemmJobArgs& args) {
  return *static_cast<const NbitsPanelSource*>(args.b);
}

void zero_unused_lanes(float* panel, uint64_t kc, uint64_t pw) {
  if (pw == kSgemmNr) return;
  for (uint64_t t = 0; t < kc; ++t)
    std::memset(panel + t * kSgemmNr + pw, 0, (kSgemmNr - pw) * sizeof(float));
}

void pack_nbits4(const SgemmJobArgs& args, float* panels, uint64_t panels_len, uint64_t kb,
                 uint64_t kc, uint64_t c0, uint64_t w) {
  const NbitsPanelSource& src = source_of(args);
  const Nbits4DequantVariant& v = pick_variant(kVariants);
  // The scalar eight-column twin gains nothing over the one-column form.
  bool eight = &v != &kVariants[0] && src.weights.bs % 8 == 0;
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    float* panel = panels + q * kSgemmPanelFloats;
    uint64_t panel_len = panels_len - q * kSgemmPanelFloats;
    uint64_t col = c0 + q * kSgemmNr;
    uint64_t lane = 0;
    if (eight)
      for (; lane + 8 <= pw; lane += 8)
        v.cols8(src.weights, src.scales, col + lane, kb, kc, lane, panel, panel_len);
    for (; lane < pw; ++lane)
      dequant_nbits4_col(src.weights, src.scales, col + lane, kb, kc, lane, panel, panel_len);
    zero_unused_lanes(panel, kc, pw);
  }
}

void dequant_nbits8_col(const NBitsWeightView& w, const BlockScaleView& scales, uint64_t column,
                        uint64_t kb, uint64_t kc, uint64_t lane, float* panel, uint64_t panel_len) {
  const uint8_t* codes = w.data + column_start(w, column, checked_size_mul(w.bs, w.nb));
  dequant_col_runs(w, scales, column, kb, kc, lane, panel, panel_len, nbits8_zero_point,
                   [codes](uint64_t t) { return static_cast<float>(codes[t]); });
}

void pack_nbits8(const SgemmJobArgs& args, float* panels, uint64_t panels_len, uint64_t kb,
                 uint64_t kc, uint64_t c0, uint64_t w) {
  const NbitsPanelSource& src = source_of(args);
  for (uint64_t q = 0; q * kSgemmNr < w; ++q) {
    uint64_t pw = std::min(kSgemmNr, w - q * kSgemmNr);
    float* panel = panels + q * kSgemmPanelFloats;
    uint64_t panel_len = panels_len - q * kSgemmPanelFloats;
    for (uint64_t lane = 0; lane < pw; ++lane)
      dequant_nbits8_col(src.weights, src.scales, c0 + q * kSgemmNr + lane, kb, kc, lane, panel,
                         panel_len);
    zero_unused_lanes(panel, kc, pw);
  }
}

// The job body, then the bias on the job's own columns: C = bias + C.
void run_nbits_job(const SgemmJobArgs& args, uint64_t job, SgemmPackFn pack) {
  sgemm_column_job(args, job, pack, 0, args.row_panels);
  const NbitsPanelSource& src = source_of(args);
  uint64_t c0 = job * args.width;
  if (src.bias == nullptr || c0 >= args.n) return;
  uint64_t w = std::min(args.width, args.n - c0);
  DOVRA_ASSERT(c0 + w <= src.bias_len, "sgemm_nbits: bias shorter than the columns");
  for (uint64_t i = 0; i < args.m; ++i) {
    float* row = args.c + i * args.n + c0;
    for (uint64_t j = 0; j < w; ++j) row[j] = src.bias[c0 + j] + row[j];
  }
}

}  // namespace

namespace nbits_detail {

uint64_t column_start(const NBitsWeightView& w, uint64_t column, uint64_t column_bytes) {
  DOVRA_ASSERT(w.bs != 0, "sgemm_nbits: block size must not be zero");
  uint64_t first = checked_size_mul(column, column_bytes);
  DOVRA_ASSERT(first <= w.len && column_bytes <= w.len - first,
               "sgemm_nbits: weight column outside the data");
  return first;
}

float nbits4_zero_point(const NBitsWeightView& w, uint64_t column, uint64_t block) {
  if (w.zero_points == nullptr) return 8.0f;
  uint64_t byte = column * div_ceil(w.nb, 2) + block / 2;
  check_index(byte, w.zero_points_len, "sgemm_nbits: zero-point index out of range");
  uint8_t z = w.zero_points[byte];
  return static_cast<float>(block % 2 == 0 ? z & 0x0F : z >> 4);
}

}  // namespace nbits_detail

std::span<const Nbits4DequantVariant> nbits4_dequant_variants() { return kVariants; }

float block_scale_at(const BlockScaleView& scales, uint64_t index) {
  check_index(index, scales.len, "sgemm_nbits: scale index out of range");
  switch (scales.kind) {
    case BlockScaleKind::F32: return static_cast<const float*>(scales.data)[index];
    case BlockScaleKind::F16: return f16_to_f32_value(static_cast<const uint16_t*>(scales.data)[index]);
    case BlockScaleKind::Bf16: return bf16_to_f32_value(static_cast<const uint16_t*>(scales.data)[index]);
  }
  support::panic("sgemm_nbits: unknown scale kind");
}

void dequant_nbits4_col(const NBitsWeightView& w, const BlockScaleView& scales, uint64_t column,
                        uint64_t kb, uint64_t kc, uint64_t lane, float* panel, uint64_t panel_len) {
  const uint64_t first = column_start(w, column, checked_size_mul(w.bs / 2, w.nb));
  if (kc == 0) return;
  // Depth t of the column is in byte t / 2: blocks are whole bytes.
  const uint8_t* codes = w.data + first;
  dequant_col_runs(w, scales, column, kb, kc, lane, panel, panel_len, nbits4_zero_point,
                   [codes](uint64_t t) {
                     const uint8_t byte = codes[t / 2];
                     return static_cast<float>(t % 2 == 0 ? byte & 0x0F : byte >> 4);
                   });
}

void u4_dequant_cols8__scalar(const NBitsWeightView& w, const BlockScaleView& scales,
                              uint64_t column, uint64_t kb, uint64_t kc, uint64_t lane,
                              float* panel, uint64_t panel_len) {
  for (uint64_t l = 0; l < 8; ++l)
    dequant_nbits4_col(w, scales, column + l, kb, kc, lane + l, panel, panel_len);
}

void dequant_nbits4_cols8(const NBitsWeightView& weights, const BlockScaleView& scales,
                          uint64_t column, uint64_t kb, uint64_t kc, uint64_t lane, float* panel,
                          uint64_t panel_len) {
  pick_variant(kVariants).cols8(weights, scales, column, kb, kc, lane, panel, panel_len);
}

void sgemm_nbits4_job(const SgemmJobArgs& args, uint64_t job) { run_nbits_job(args, job, pack_nbits4); }
void sgemm_nbits8_job(const SgemmJobArgs& args, uint64_t job) { run_nbits_job(args, job, pack_nbits8); }

void sgemm_nbits_columns(void (*job)(const SgemmJobArgs&, uint64_t), const float* a,
                         uint64_t a_len, const NbitsPanelSource& source, float* c, uint64_t c_len,
                         uint64_t m, uint64_t k, uint64_t n) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (uint64_t i = 0; i < c_len; ++i) {
      if (source.bias == nullptr) {
        c[i] = 0.0f;
        continue;
      }
      check_index(i % n, source.bias_len, "sgemm_nbits: bias index out of range");
      c[i] = source.bias[i % n];
    }
    return;
  }
  std::vector<float> packed = sgemm_packed_a_parallel(a, a_len, m, k);
  SgemmJobArgs args = sgemm_packed_job_args(packed, c, m, k, n);
  args.b = &source;
  DOVRA_ASSERT(c_len >= checked_size_mul(m, n), "sgemm_nbits: C shorter than m * n");
  pool_for(div_ceil(n, args.width), [&](uint64_t i) { job(args, i); });
}

void sgemm_nbits4(const float* a, uint64_t a_len, const NBitsWeightView& weights,
                  const BlockScaleView& scales, std::span<const float> bias, float* c,
                  uint64_t c_len, uint64_t m, uint64_t k, uint64_t n) {
  NbitsPanelSource source{weights, scales, bias.empty() ? nullptr : bias.data(), bias.size()};
  sgemm_nbits_columns(sgemm_nbits4_job, a, a_len, source, c, c_len, m, k, n);
}

}  // namespace dovra::ep_cpu::gemm
