#include "dovra-ep-cpu/kernels/matmul_nbits/generic_path.hpp"

#include <algorithm>

#include "dovra-ep-api/task_runtime.hpp"
#include "dovra-ep-cpu/kernels/gemm/backend.hpp"
#include "dovra-ep-cpu/kernels/gemm/f32_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/nk_gemm.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_dispatch.hpp"

namespace dovra::ep_cpu::nbits {
namespace {

using ir::DataType;

uint64_t packed_b_bytes(const NbitsGeometry& g) { return g.n * g.k_blocks() * g.blob_bytes(); }

// Each task gets a couple of chunks, each chunk whole 16-column groups.
uint64_t gemv_chunk_columns(uint64_t n, uint64_t threads) {
  uint64_t per = gemm::div_ceil(n, gemm::saturating_mul(2, std::max<uint64_t>(threads, 1)));
  return std::max<uint64_t>(16, gemm::div_ceil(per, 16) * 16);
}

}  // namespace

std::optional<gemm::BlockScaleView> scale_view_in_place(const ep::TensorView& scales) {
  gemm::BlockScaleKind kind;
  switch (scales.dtype) {
    case DataType::Float32: kind = gemm::BlockScaleKind::F32; break;
    case DataType::Float16: kind = gemm::BlockScaleKind::F16; break;
    case DataType::BFloat16: kind = gemm::BlockScaleKind::Bf16; break;
    default: return std::nullopt;
  }
  if (kind == gemm::BlockScaleKind::F32) {
    auto s = contiguous_host_slice<float>(scales);
    if (!s) return std::nullopt;
    return gemm::BlockScaleView{kind, s->data(), s->size()};
  }
  auto s = contiguous_host_slice<uint16_t>(scales);
  if (!s) return std::nullopt;
  return gemm::BlockScaleView{kind, s->data(), s->size()};
}

ep::EpResult<std::shared_ptr<const PreparedBuffer<float>>> dequant_nk_rows(
    const NbitsCall& call, const char* just_initialized, bool profile_uncached) {
  const NbitsGeometry& g = call.g;
  auto build = [&]() -> ep::EpResult<PreparedBuffer<float>> {
    std::vector<float> rows =
        call.constant_weights || profile_uncached
            ? DOVRA_TRY(profiled_dequant("dequant-nk", packed_b_bytes(g), g, call.weights, true))
            : DOVRA_TRY(dequantize_nbits_weights(g, call.weights, true));
    return place_dequant_rows(std::move(rows), g.n);
  };
  return obtain_form(call.caches.dequant_nk, call.constant_weights, call.weights, build,
                     just_initialized);
}

void dense_gemv_decode_driver(std::span<const float> x, std::span<const float> w,
                              std::span<float> y, uint64_t k) {
  const DecodePoolAccess pools = DecodePoolAccess::of_process();
  uint64_t threads = parallel_width_override();
  if (threads == 0) threads = chunk_loop_pool(pools).thread_count();
  const uint64_t chunk = gemv_chunk_columns(y.size(), threads);
  par_for_output_chunks(y, chunk, [&](uint64_t first, float* out, uint64_t count) {
    gemm::gemm_nk_chunk(x.data(), k, w.data() + first * k, count * k, out, count, 1, k, count);
  }, pools);
}

bool try_int8_gebp(const NbitsCall& call) {
  const NbitsGeometry& g = call.g;
  if (g.bits != 8 || call.weights.g_idx != nullptr || call.m < 2) return false;
  if (!nbits_cpu().avx2_fma) return false;
  if (!int8_gebp_enabled()) return false;
  auto b = contiguous_host_slice<uint8_t>(*call.weights.b);
  auto scales = scale_view_in_place(*call.weights.scales);
  if (!b || !scales) return false;
  std::optional<std::span<const uint8_t>> zp;
  if (call.weights.zero_points != nullptr) {
    zp = contiguous_host_slice<uint8_t>(*call.weights.zero_points);
    if (!zp) return false;
  }
  const uint64_t blocks = g.k_blocks() * g.n;
  if (b->size() < blocks * g.block_size || scales->len < blocks || (zp && zp->size() < blocks))
    return false;
  gemm::NBitsWeightView weights{b->data(), b->size(), zp ? zp->data() : nullptr,
                                zp ? zp->size() : 0, g.block_size, g.k_blocks()};
  int8_gebp_tiles(call.a, weights, *scales, call.result, call.m, g.k, g.n);
  return true;
}

void int8_gebp_tiles(std::span<const float> a, const gemm::NBitsWeightView& weights,
                     const gemm::BlockScaleView& scales, std::span<float> result, uint64_t m,
                     uint64_t k, uint64_t n) {
  gemm::NbitsPanelSource source{weights, scales, nullptr, 0};
  gemm::sgemm_nbits_columns(gemm::sgemm_nbits8_job, a.data(), a.size(), source, result.data(),
                            result.size(), m, k, n);
}

ep::EpResult<bool> run_nk_packed_sgemm(const NbitsCall& call) {
  if (gemm::use_generic_gemm_backend()) return false;
  auto rows = DOVRA_TRY(dequant_nk_rows(call, "constant MatMulNBits Nk prepack was just initialized", true));
  const uint64_t m = call.m, k = call.g.k, n = call.g.n;
  if (m == 0 || n == 0 || k == 0) return true;
  std::vector<float> packed = gemm::sgemm_packed_a_parallel(call.a.data(), call.a.size(), m, k);
  gemm::SgemmJobArgs args = gemm::sgemm_packed_job_args(packed, call.result.data(), m, k, n);
  args.b = rows->data();
  args.b_len = rows->size();
  const uint64_t tiles = gemm::div_ceil(n, args.width);
  auto tile = [&](uint64_t t) { gemm::sgemm_f32_bt_job(args, t); };
  const auto& installed = ep::installed_task_runtime();
  if (installed && installed->probe_ready())
    installed->run_tasks(tiles, tile);
  else
    gemm::pool_for(tiles, tile);
  return true;
}

ep::EpResult<void> run_generic_path(const NbitsCall& call) {
  const NbitsGeometry& g = call.g;
  if (call.m == 1) {
    auto rows = DOVRA_TRY(dequant_nk_rows(call, "constant MatMulNBits prepack was just initialized", false));
    auto driver = [&] { dense_gemv_decode_driver(call.a, *rows, call.result, g.k); };
    return run_nbits_driver_decode_width(driver);
  }
  if (!call.constant_weights && try_int8_gebp(call)) return support::ok;
  if (DOVRA_TRY(run_nk_packed_sgemm(call))) return support::ok;
  if (try_int8_gebp(call)) return support::ok;
  std::vector<float> kn = DOVRA_TRY(profiled_dequant("dequant-kn", packed_b_bytes(g), g, call.weights, false));
  return gemm::matmul_parallel_rows(true, call.a.data(), call.a.size(), kn.data(), kn.size(),
                                    call.result.data(), call.result.size(), call.m, g.k, g.n);
}

}  // namespace dovra::ep_cpu::nbits
