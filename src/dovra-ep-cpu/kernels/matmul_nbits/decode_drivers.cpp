#include "dovra-ep-cpu/kernels/matmul_nbits/decode_drivers.hpp"

#include <algorithm>
#include <numeric>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_bodies.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_dispatch.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/row_drivers.hpp"
#include "dovra-ep-cpu/task_runtime/decode_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/task_runtime_handle.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

constexpr uint64_t kPrefillPoolWork = (uint64_t{1} << 29) - 1;
constexpr uint64_t kPrefillTaskWork = uint64_t{1} << 19;

Int4F32Env int4_env(const Int4F32Call& c) {
  Int4F32Env env;
  env.weights = c.b;
  env.row_bytes = c.shape.k_blocks() * c.shape.block_size / 2;
  env.scales = ScaleView{c.scales};
  if (c.zero_points) env.zero_points = *c.zero_points;
  env.zp_row_bytes = gemm::div_ceil(c.shape.k_blocks(), 2);
  env.bias = c.bias;
  env.k = c.shape.k;
  env.bs = c.shape.block_size;
  env.k_blocks = c.shape.k_blocks();
  env.tier = static_cast<uint8_t>(c.tier);
  return env;
}

// The 4-bit GEBP over all M rows: column parts on the data-parallel pool
// for very large products when it is wider than the task pool, else tasks of
// at least 2^19 multiply-adds each.
void int4_prefill(const Int4F32Call& c) {
  const uint64_t m = c.m, n = c.shape.n, k = c.shape.k, kb = c.shape.k_blocks();
  std::vector<float> sums(m * kb);
  for (uint64_t r = 0; r < m; ++r) {
    check_span(r * k, k, c.a.size(), "int4_f32_gemv_driver: activation row outside A");
    std::vector<float> row = block_sums(c.a.subspan(r * k, k), k, c.shape.block_size);
    std::copy(row.begin(), row.end(), sums.begin() + r * kb);
  }
  Int4GebpEnv env{int4_env(c), m, n, c.out};
  env.weights.x = c.a;
  env.weights.xsum = sums;
  auto serial = [&] { gebp_int4_f32_columns(env, 0, n); };
  const bool nested = task_runtime::inside_any_task_body();
  task_runtime::WorkStealingPool& pool = current_data_parallel_pool();
  const uint64_t t_pool = std::max<uint64_t>(pool.thread_count(), 1);
  const uint64_t workers = task_runtime::global_task_pool().worker_count();
  const uint64_t p = nested ? 1 : (workers == UINT64_MAX ? workers : workers + 1);
  if (t_pool > p && gemm::saturating_mul(gemm::saturating_mul(m, n), k) > kPrefillPoolWork) {
    const uint64_t r = gemm::div_ceil(n, t_pool), parts = gemm::div_ceil(n, r);
    if (parts <= 1) return serial();
    pool.parallel_for(parts, [&](uint64_t part) {
      gebp_int4_f32_columns(env, part * r, std::min(n, (part + 1) * r));
    });
    return;
  }
  const uint64_t s = int4_prefill_task_width(m, k, n);
  if (n == 0) return;
  if (nested) return serial();
  task_runtime::RuntimeChoice choice = task_runtime::choose_task_runtime();
  const uint64_t tasks = std::min(n / s, gemm::saturating_mul(2, choice.participants));
  if (choice.kind == task_runtime::RuntimeChoice::Kind::Inline || choice.participants < 2 ||
      tasks <= 1)
    return serial();
  auto task = [&](uint64_t t) { task_range_adapter(&gebp_int4_f32_columns, env, n, tasks, t); };
  task_runtime::run_on(choice, tasks, task, serial);
}

}  // namespace

std::vector<float> block_sums(std::span<const float> x, uint64_t k, uint64_t bs) {
  DOVRA_ASSERT(bs != 0, "attempt to divide by zero");
  const uint64_t kb = gemm::div_ceil(k, bs);
  check_span(0, k, x.size(), "block sums: activation shorter than K");
  std::vector<float> sums(kb);
  for (uint64_t i = 0; i < kb; ++i) {
    float s = -0.0f;
    for (uint64_t t = i * bs; t < std::min(k, (i + 1) * bs); ++t) s += x[t];
    sums[i] = s;
  }
  return sums;
}

uint64_t int4_prefill_task_width(uint64_t m, uint64_t k, uint64_t n) {
  uint64_t mk;
  uint64_t s;
  if (__builtin_mul_overflow(m, k, &mk) || mk > kPrefillTaskWork) s = 1;
  else if (mk == 0) s = n;
  else s = std::min(gemm::div_ceil(kPrefillTaskWork, mk), n);
  return std::max<uint64_t>(s, 1);
}

Int4F32Form int4_f32_form(uint64_t m, IsaTier tier, uint64_t bs) {
  const bool vector_blocks = tier != IsaTier::Scalar && bs % 32 == 0;
  if (vector_blocks && m >= 2 && per_call_switch_on("TALVO_CPU_MM_INT4_PREFILL"))
    return Int4F32Form::Prefill;
  if (vector_blocks && per_call_switch_on("TALVO_CPU_MM_INT4_NBLK")) return Int4F32Form::Panels;
  return Int4F32Form::Rows;
}

void int4_f32_gemv_driver(const Int4F32Call& c, const DecodeRoutes& routes) {
  const Int4F32Form form = int4_f32_form(c.m, c.tier, c.shape.block_size);
  if (form == Int4F32Form::Prefill) return int4_prefill(c);
  const bool panels = form == Int4F32Form::Panels;
  const uint64_t k = c.shape.k, n = c.shape.n;
  const uint64_t rows = std::min(c.a.size() / k, c.out.size() / n);
  Int4F32Env env = int4_env(c);
  for (uint64_t r = 0; r < rows; ++r) {
    env.x = c.a.subspan(r * k, k);
    std::vector<float> sums = block_sums(env.x, k, c.shape.block_size);
    env.xsum = sums;
    float* out = c.out.data() + r * n;
    ColumnDispatchOptions options{false, c.m};
    if (panels)
      dispatch_decode_columns<Int4F32Env>(n, k, &gemv_int4_f32_panel4, env, out, options, routes);
    else
      dispatch_decode_columns<Int4F32Env>(n, k, &gemv_int4_f32_rows, env, out, options, routes);
  }
}

void int4_q8_gemv_driver(std::span<const float> a, const PackedInt4Weights& w,
                         std::span<float> out, const NbitsGeometry& shape, IsaTier tier,
                         const DecodeRoutes& routes) {
  const uint64_t bs = shape.block_size, kb = shape.k_blocks(), padded = shape.padded_k();
  std::vector<int8_t> codes(padded, 0);
  std::vector<float> ascales(kb, 0.0f);
  const QuantizeGroupI8 quantize = quantize_group_i8_form();
  for (uint64_t j = 0; j < kb; ++j) {
    const uint64_t end = std::min(shape.k, (j + 1) * bs);
    ascales[j] = quantize(a.data() + j * bs, end - j * bs, codes.data() + j * bs, end - j * bs);
  }
  const uint8_t t = static_cast<uint8_t>(tier);
  std::vector<int8_t> reordered;
  // The tier-2 and tier-3 bodies read the nibble order whether they run
  // their vector kernels or, on a processor without them, their twins.
  if (t == 2 || t == 3) {
    reordered.assign(padded, 0);
    for (uint64_t g = 0; g < padded / 32; ++g)
      for (uint64_t e = 0; e < 16; ++e) {
        reordered[32 * g + e] = codes[32 * g + 2 * e];
        reordered[32 * g + 16 + e] = codes[32 * g + 2 * e + 1];
      }
  }
  const std::vector<int8_t>& given = reordered.empty() ? codes : reordered;
  std::vector<int32_t> corrections;
  if (t == 3) {
    corrections.assign(kb * 8, 0);
    for (uint64_t g = 0; g < padded / 4; ++g) {
      DOVRA_ASSERT(g < corrections.size(), "int4_q8_gemv_driver: group sums past the blocks");
      corrections[g] = 8 * (given[4 * g] + given[4 * g + 1] + given[4 * g + 2] + given[4 * g + 3]);
    }
  }
  Int4Q8Env env;
  env.weights = w.b;
  env.row_bytes = kb * bs / 2;
  env.scales = w.scales;
  env.codes = given;
  env.ascales = ascales;
  env.corrections = corrections;
  env.bs = bs;
  env.k_blocks = kb;
  env.tier = t;
  dispatch_decode_columns<Int4Q8Env>(shape.n, padded, &gemv_int4_q8_rows, env, out.data(), {},
                                     routes);
}

namespace {

void nibble_body(const NibbleEnv& env, uint64_t first, float* out, uint64_t count) {
  int4_nibble_gemv(env, first, std::span<float>(out, count), count);
}

void nibble_row(std::span<const float> x, const NbitsPackedWeights& w, float* out,
                const NbitsGeometry& shape, bool parallel, const DecodeRoutes& routes) {
  NibbleActivation act = quantize_nibble_activation(x, shape.k, shape.padded_k(), shape.block_size);
  NibbleEnv env;
  env.activation = &act;
  env.weights = w.b;
  env.scales = w.scales;
  if (w.zero_points) env.zero_points = std::span<const uint8_t>(*w.zero_points);
  env.k_blocks = shape.k_blocks();
  env.bs = shape.block_size;
  if (!parallel) return nibble_body(env, 0, out, shape.n);
  dispatch_decode_columns<NibbleEnv>(shape.n, shape.padded_k(), &nibble_body, env, out, {}, routes);
}

}  // namespace

void int4_nibble_rows_driver(std::span<const float> a, const NbitsPackedWeights& w,
                             std::span<float> out, uint64_t m, const NbitsGeometry& shape,
                             const DecodeRoutes& routes) {
  const uint64_t k = shape.k, n = shape.n;
  if (m <= 1) return nibble_row(a.first(k), w, out.data(), shape, true, routes);
  task_runtime::WorkStealingPool& pool = current_data_parallel_pool();
  const bool inner = rows_inner_split(m, n, shape.padded_k());
  const uint64_t rows = std::min(gemm::div_ceil(out.size(), n), a.size() / k);
  pool.parallel_for(rows, [&](uint64_t r) {
    nibble_row(a.subspan(r * k, k), w, out.data() + r * n, shape, inner, routes);
  });
}

void u8_gemv_driver(bool use_16bit_codes, std::span<const float> a, const U8PrepackedWeights& w,
                    std::span<float> out, const NbitsGeometry& shape, const DecodeRoutes& routes) {
  const uint64_t k = shape.k, bs = shape.block_size;
  std::vector<float> sums = block_sums(a, k, bs);
  std::span<const uint8_t> zero_points;
  if (w.zero_points) zero_points = w.zero_points->span();
  const ColumnDispatchOptions gate{true, std::nullopt};
  if (use_16bit_codes) {
    // A group that does not divide the block (48 in 64) would straddle
    // blocks: the largest one dividing both is taken instead.
    const uint64_t g = std::gcd(bs, std::min(bs, task_runtime::cpu_8bit_act_qgroup()));
    const uint64_t groups = gemm::div_ceil(k, g);
    std::vector<int16_t> codes(k, 0);
    std::vector<float> gscales(groups, 0.0f);
    const QuantizeGroupI16 quantize = quantize_group_i16_form();
    for (uint64_t j = 0; j < groups; ++j) {
      const uint64_t len = std::min(k, (j + 1) * g) - j * g;
      gscales[j] = quantize(a.data() + j * g, len, codes.data() + j * g, len);
    }
    U8Q16Env env{w.weights, w.scales, {}, codes, gscales, sums, k, bs, shape.k_blocks(), g, zero_points,
                 shape.n};
    return dispatch_decode_columns<U8Q16Env>(shape.n, k, &gemv_u8_q16_rows, env, out.data(), gate,
                                             routes);
  }
  U8F32Env env{w.weights, w.scales, {}, a, sums, k, bs, shape.k_blocks(), zero_points, shape.n};
  dispatch_decode_columns<U8F32Env>(shape.n, k, &gemv_u8_f32_rows, env, out.data(), gate, routes);
}

}  // namespace dovra::ep_cpu::nbits
