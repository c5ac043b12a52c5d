#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_weights.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/gemm/operator_errors.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

using ir::DataType;
using support::err;

// The inputs read once for a dequantisation.
struct ReadWeights {
  std::vector<uint8_t> b;
  std::vector<float> scales;
  std::optional<std::vector<uint8_t>> zero_points;
  std::optional<std::vector<int64_t>> g_idx;
};

// The callers validated the shapes; a shorter list here is a broken caller.
ep::EpResult<ReadWeights> read_weights(const NbitsGeometry& g, const NbitsWeightInputs& in) {
  ReadWeights r;
  r.b = DOVRA_TRY(read_input_bytes(*in.b));
  r.scales = DOVRA_TRY(read_compute_input_f32(*in.scales));
  if (in.zero_points != nullptr) r.zero_points = DOVRA_TRY(read_input_bytes(*in.zero_points));
  if (in.g_idx != nullptr) r.g_idx = DOVRA_TRY(read_index_input_i64(*in.g_idx));
  uint64_t rows = g.n * g.k_blocks();
  DOVRA_ASSERT(r.b.size() >= rows * g.blob_bytes() && r.scales.size() >= rows &&
                   (!r.zero_points || r.zero_points->size() >= g.n * g.zp_row_bytes()) &&
                   (!r.g_idx || r.g_idx->size() >= g.k),
               "MatMulNBits weights shorter than their geometry");
  return r;
}

// Every entry, padding included, must name a block.
ep::EpResult<void> check_group_index(std::span<const int64_t> g_idx, uint64_t k_blocks) {
  for (uint64_t i = 0; i < g_idx.size(); ++i)
    if (g_idx[i] < 0 || static_cast<uint64_t>(g_idx[i]) >= k_blocks)
      return err(nbits_error(fmt::format("g_idx[{}]={} is outside 0..{}", i, g_idx[i], k_blocks)));
  return support::ok;
}

// Reads (row n, block) values of one read; sizes are the validated ones.
struct Decoder {
  const NbitsGeometry& g;
  const ReadWeights& w;

  float zero_point(uint64_t n, uint64_t block) const {
    if (!w.zero_points) return static_cast<float>(g.default_zero_point());
    return static_cast<float>(packed_code(w.zero_points->data() + n * g.zp_row_bytes(), block, g.bits));
  }
  uint8_t code(uint64_t n, uint64_t k) const {
    const uint8_t* row = w.b.data() + n * g.k_blocks() * g.blob_bytes();
    return packed_code(row + k / g.block_size * g.blob_bytes(), k % g.block_size, g.bits);
  }
  float value(uint64_t n, uint64_t k, uint64_t block) const {
    return (static_cast<float>(code(n, k)) - zero_point(n, block)) * w.scales[n * g.k_blocks() + block];
  }
};

// Row n of W, one scale and zero point per block.
void dequant_row(const Decoder& d, uint64_t n, float* out) {
  const NbitsGeometry& g = d.g;
  for (uint64_t block = 0; block < g.k_blocks(); ++block) {
    float z = d.zero_point(n, block);
    float s = d.w.scales[n * g.k_blocks() + block];
    uint64_t first = block * g.block_size, end = std::min(g.k, first + g.block_size);
    const uint8_t* codes = d.w.b.data() + (n * g.k_blocks() + block) * g.blob_bytes();
    for (uint64_t k = first; k < end; ++k)
      out[k] = (static_cast<float>(packed_code(codes, k - first, g.bits)) - z) * s;
  }
}

}  // namespace

ep::EpError nbits_error(std::string text) {
  return matmul_nbits_error_from_string(std::move(text));
}

ep::EpResult<std::vector<float>> read_compute_input_f32(const ep::TensorView& view) {
  switch (view.dtype) {
    case DataType::Float32: return read_f32_input(view);
    case DataType::Float16:
    case DataType::BFloat16: {
      F32Input values = DOVRA_TRY(kernel_input_as_f32("MatMulNBits", view));
      return std::vector<float>(values.values().begin(), values.values().end());
    }
    default:
      return err(nbits_error(fmt::format("compute input must have dtype Float32, Float16, or "
                                         "BFloat16, got {}",
                                         ir::data_type_name(view.dtype))));
  }
}

ep::EpResult<std::vector<float>> dequantize_nbits_weights(const NbitsGeometry& g,
                                                          const NbitsWeightInputs& in, bool nk) {
  ReadWeights w = DOVRA_TRY(read_weights(g, in));
  if (w.g_idx) DOVRA_TRY(check_group_index(*w.g_idx, g.k_blocks()));
  std::vector<float> out(gemm::checked_size_mul(g.k, g.n), 0.0f);
  Decoder d{g, w};
  if (w.g_idx) {
    for (uint64_t n = 0; n < g.n; ++n)
      for (uint64_t k = 0; k < g.k; ++k) {
        float v = d.value(n, k, static_cast<uint64_t>((*w.g_idx)[k]));
        out[nk ? n * g.k + k : k * g.n + n] = v;
      }
    return out;
  }
  if (nk) {
    gemm::pool_for(g.n, [&](uint64_t n) { dequant_row(d, n, out.data() + n * g.k); });
  } else {
    gemm::pool_for(g.k, [&](uint64_t k) {
      float* row = out.data() + k * g.n;
      for (uint64_t n = 0; n < g.n; ++n) row[n] = d.value(n, k, k / g.block_size);
    });
  }
  return out;
}

std::string prepack_profile_line(std::string_view phase, uint64_t calls, double total_ms,
                                 uint64_t cum_bytes, double this_ms, uint64_t this_bytes) {
  return fmt::format(
      "[mm_prepack] phase={} calls={} prepack_total={:.1f}ms cum_bytes={} this={:.2f}ms "
      "this_bytes={}\n",
      phase, calls, total_ms, cum_bytes, this_ms, this_bytes);
}

ep::EpResult<std::vector<float>> profiled_dequant(std::string_view phase, uint64_t packed_bytes,
                                                  const NbitsGeometry& g,
                                                  const NbitsWeightInputs& in, bool nk) {
  if (!task_runtime::profile_mm()) return dequantize_nbits_weights(g, in, nk);
  // Process-wide: every phase and kernel adds to the same three counters.
  static std::atomic<uint64_t> calls{0}, total_ns{0}, cum_bytes{0};
  auto start = std::chrono::steady_clock::now();
  auto result = dequantize_nbits_weights(g, in, nk);
  uint64_t ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  uint64_t c = calls.fetch_add(1) + 1;
  uint64_t total = total_ns.fetch_add(ns) + ns;
  uint64_t bytes = cum_bytes.fetch_add(packed_bytes) + packed_bytes;
  std::string line = prepack_profile_line(phase, c, static_cast<double>(total) / 1e6, bytes,
                                          static_cast<double>(ns) / 1e6, packed_bytes);
  std::fputs(line.c_str(), stderr);
  return result;
}

}  // namespace dovra::ep_cpu::nbits
