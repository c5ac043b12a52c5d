// MatMulNBits execution: validation, preparation, the hand-over to the
// chosen path's driver, the bias and the output.
#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/gemm/sgemm_nbits.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/decode_drivers.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/driver_forms.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/generic_path.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/row_drivers.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_dispatch.hpp"
#include "dovra-ep-cpu/ops/matmul.hpp"
#include "dovra-ep-cpu/ops/matmul_nbits.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using nbits::NbitsGeometry;
using support::err;

constexpr std::string_view kMatmulNbitsExecuteOp = "MatMulNBits";

// The inputs after validation; the optional ones null when absent.
struct CheckedInputs {
  nbits::NbitsWeightInputs weights;
  const ep::TensorView* bias = nullptr;
};

ep::EpResult<void> refuse_nbits(std::optional<std::string> text) {
  if (text) return err(nbits::nbits_error(std::move(*text)));
  return support::ok;
}

ep::EpResult<CheckedInputs> validate(const NbitsGeometry& g, std::span<const ep::TensorView> in,
                                     const ep::TensorViewMut& y) {
  namespace c = matmul_nbits_checks;
  DOVRA_TRY(refuse_nbits(c::float_dtype("A", in[0].dtype)));
  DOVRA_TRY(refuse_nbits(c::exact_dtype("B", DataType::Uint8, in[1].dtype)));
  DOVRA_TRY(refuse_nbits(c::float_dtype("scales", in[2].dtype)));
  DOVRA_TRY(refuse_nbits(c::float_dtype("Y", y.dtype)));
  DOVRA_TRY(refuse_nbits(c::a_shape(g, in[0].dims)));
  DOVRA_TRY(refuse_nbits(c::y_shape(g, in[0].dims, y.dims)));
  DOVRA_TRY(refuse_nbits(c::scales_shape(g, in[2].dims)));
  CheckedInputs checked{{&in[1], &in[2], nullptr, nullptr}, nullptr};
  if (optional_input_present(in, 3)) {
    DOVRA_TRY(refuse_nbits(c::exact_dtype("zero_points", DataType::Uint8, in[3].dtype)));
    DOVRA_TRY(refuse_nbits(c::zero_points_shape(g, in[3].dims)));
    checked.weights.zero_points = &in[3];
  }
  if (optional_input_present(in, 4)) {
    DOVRA_TRY(refuse_nbits(c::exact_dtype("g_idx", DataType::Int32, in[4].dtype)));
    DOVRA_TRY(refuse_nbits(c::g_idx_shape(g, in[4].dims)));
    checked.weights.g_idx = &in[4];
  }
  DOVRA_TRY(refuse_nbits(c::b_shape(g, in[1].dims)));
  if (optional_input_present(in, 5)) {
    DOVRA_TRY(refuse_nbits(c::float_dtype("bias", in[5].dtype)));
    DOVRA_TRY(refuse_nbits(c::bias_shape(g, in[5].dims)));
    checked.bias = &in[5];
  }
  return checked;
}

// B, the scales and the zero points, when every one is readable in place.
struct RawWeights {
  std::span<const uint8_t> b;
  gemm::BlockScaleView scales;
  std::optional<std::span<const uint8_t>> zero_points;
};

std::optional<RawWeights> raw_weights(const nbits::NbitsWeightInputs& w) {
  auto b = nbits::contiguous_host_slice<uint8_t>(*w.b);
  auto scales = nbits::scale_view_in_place(*w.scales);
  if (!b || !scales) return std::nullopt;
  RawWeights raw{*b, *scales, std::nullopt};
  if (w.zero_points != nullptr) {
    raw.zero_points = nbits::contiguous_host_slice<uint8_t>(*w.zero_points);
    if (!raw.zero_points) return std::nullopt;
  }
  return raw;
}

uint64_t leading_rows(std::span<const uint64_t> a_dims) {
  uint64_t m = 1;
  for (size_t i = 0; i + 1 < a_dims.size(); ++i) m *= a_dims[i];
  return m;
}

void add_bias(std::span<float> result, std::span<const float> bias, uint64_t n) {
  const uint64_t width = std::min<uint64_t>(bias.size(), n);
  for (uint64_t r = 0; r + n <= result.size() && n != 0; r += n)
    for (uint64_t j = 0; j < width; ++j) result[r + j] += bias[j];
}

// How a driver is started: on the calling thread, at decode width, or
// inside the decode worker pool.
enum class Start : uint8_t { Direct, DecodeWidth, Pool };

Start start_of(NbitsDriver driver, uint64_t m) {
  switch (driver) {
    case NbitsDriver::Int4F32Gemv: return m == 1 ? Start::DecodeWidth : Start::Pool;
    case NbitsDriver::NbitsSpmdGemv: return Start::DecodeWidth;
    case NbitsDriver::Int4Q8Gemv:
    case NbitsDriver::Int4NibbleRows:
    case NbitsDriver::Int8RowsSingle:
    case NbitsDriver::U8Gemv: return Start::Pool;
    case NbitsDriver::Int4GebpPrefill:
    case NbitsDriver::Generic:
    case NbitsDriver::Nbits2Rows:
    case NbitsDriver::Int8Rows:
    case NbitsDriver::AmxInt8: return Start::Direct;
  }
  return Start::Direct;
}

// A driver that cannot fail, as a step that can.
template <class F>
ep::EpResult<void> drive(F&& f) {
  f();
  return support::ok;
}

template <class Body>
ep::EpResult<void> start_driver(Start start, Body&& body) {
  if (start == Start::Direct) return body();
  ep::EpResult<void> outcome = support::ok;
  auto driver = [&] { outcome = body(); };
  if (start == Start::DecodeWidth)
    DOVRA_TRY(nbits::run_nbits_driver_decode_width(driver));
  else
    DOVRA_TRY(nbits::run_nbits_driver_on_pool(driver));
  return outcome;
}

struct PlanContext {
  const nbits::NbitsCall& call;
  const std::optional<RawWeights>& raw;
  std::span<const float> bias;  // empty: none
  nbits::IsaTier tier;
};

ep::EpResult<void> run_int4_gebp(const PlanContext& ctx) {
  const nbits::NbitsCall& call = ctx.call;
  const NbitsGeometry& g = call.g;
  const RawWeights& raw = *ctx.raw;
  gemm::NBitsWeightView weights{raw.b.data(), raw.b.size(),
                                raw.zero_points ? raw.zero_points->data() : nullptr,
                                raw.zero_points ? raw.zero_points->size() : 0, g.block_size,
                                g.k_blocks()};
  gemm::sgemm_nbits4(call.a.data(), call.a.size(), weights, raw.scales, ctx.bias,
                     call.result.data(), call.result.size(), call.m, g.k, g.n);
  return support::ok;
}

nbits::Int4F32Call int4_f32_call(const PlanContext& ctx, const NbitsGeometry& shape) {
  const RawWeights& raw = *ctx.raw;
  return nbits::Int4F32Call{ctx.call.m, ctx.tier,  shape,    ctx.call.a,        raw.b,
                            raw.scales, raw.zero_points, ctx.bias, ctx.call.result};
}

// Each driver with the weight form it reads; the form is obtained on the
// calling thread, so its errors come back before any driver starts.
ep::EpResult<void> run_plan(const NbitsPlan& plan, const PlanContext& ctx) {
  const nbits::NbitsCall& call = ctx.call;
  const NbitsGeometry& g = call.g;
  const NbitsGeometry& shape = g;
  const Start start = start_of(plan.driver, call.m);
  switch (plan.driver) {
    case NbitsDriver::Int4GebpPrefill: return run_int4_gebp(ctx);
    case NbitsDriver::Generic:
      return start_driver(start, [&] { return nbits::run_generic_path(call); });
    case NbitsDriver::Int4F32Gemv: {
      const nbits::Int4F32Call c = int4_f32_call(ctx, shape);
      return start_driver(start, [&] { return drive([&] { nbits::int4_f32_gemv_driver(c); }); });
    }
    case NbitsDriver::NbitsSpmdGemv:
    case NbitsDriver::Nbits2Rows: {
      auto w = DOVRA_TRY(nbits::packed_form(call, false));
      if (plan.driver == NbitsDriver::Nbits2Rows)
        return drive([&] { nbits::nbits2_rows_driver(call.a, *w, call.result, call.m, shape, g.bits); });
      return start_driver(start, [&] {
        return drive([&] { nbits::nbits_spmd_gemv(call.a, *w, call.result.data(), shape, g.bits, true); });
      });
    }
    case NbitsDriver::Int4Q8Gemv: {
      auto w = DOVRA_TRY(nbits::packed_int4_form(call));
      return start_driver(start, [&] {
        return drive([&] { nbits::int4_q8_gemv_driver(call.a, *w, call.result, shape, ctx.tier); });
      });
    }
    case NbitsDriver::Int4NibbleRows: {
      auto w = DOVRA_TRY(nbits::packed_form(call, true));
      return start_driver(start, [&] {
        return drive([&] { nbits::int4_nibble_rows_driver(call.a, *w, call.result, call.m, shape); });
      });
    }
    case NbitsDriver::Int8RowsSingle:
    case NbitsDriver::Int8Rows:
    case NbitsDriver::AmxInt8: {
      if (plan.driver == NbitsDriver::AmxInt8) {
        auto t = DOVRA_TRY(nbits::int8_column_tiles_form(call));
        return drive([&] { nbits::amx_int8_driver(call.a, *t, call.result, shape); });
      }
      // Several rows on AVX2 go through the column tiles: the same bits as
      // row by row, without a reduction per block dot.
      if (plan.driver == NbitsDriver::Int8Rows && nbits::int8_column_tiles_serve(ctx.tier)) {
        auto t = DOVRA_TRY(nbits::int8_column_tiles_form(call));
        return start_driver(start, [&] {
          return drive([&] { nbits::int8_column_tiles_driver(call.a, *t, call.result, call.m, shape); });
        });
      }
      auto w = DOVRA_TRY(nbits::int8_prepack_form(call));
      return start_driver(start, [&] {
        return drive([&] { nbits::int8_rows_driver(call.a, *w, call.result, call.m, shape, ctx.tier); });
      });
    }
    case NbitsDriver::U8Gemv: {
      auto w = DOVRA_TRY(nbits::u8_prepack_form(call));
      return start_driver(start, [&] {
        return drive([&] { nbits::u8_gemv_driver(plan.act8, call.a, *w, call.result, shape); });
      });
    }
  }
  return support::ok;
}

NbitsPathFacts path_facts(const MatMulNBitsAttributes& attrs, const nbits::NbitsWeightInputs& w,
                          uint64_t m, bool raw_in_place) {
  const NbitsGeometry& g = attrs.geometry;
  NbitsPathFacts f;
  f.bits = g.bits;
  f.accuracy_level = attrs.accuracy_level;
  f.m = m;
  f.n = g.n;
  f.k = g.k;
  f.block_size = g.block_size;
  f.g_idx = w.g_idx != nullptr;
  f.zero_points = w.zero_points != nullptr;
  f.raw_in_place = raw_in_place;
  f.cpu = nbits::nbits_cpu();
  return f;
}

ep::EpResult<F32Input> activation_f32(const ep::TensorView& a) {
  if (a.dtype == DataType::Float32 && a.is_contiguous()) return kernel_input_as_f32(kMatmulNbitsExecuteOp, a);
  return F32Input::owned(DOVRA_TRY(nbits::read_compute_input_f32(a)));
}

ep::EpResult<void> write_result(const ep::TensorViewMut& y, std::span<const float> result) {
  if (y.dtype == DataType::Float32) return write_f32_output(y, result);
  return write_output_from_f32(kMatmulNbitsExecuteOp, y, result);
}

}  // namespace

NbitsPlan MatMulNBitsKernel::plan_for(std::span<const ep::TensorView> inputs) const {
  nbits::NbitsWeightInputs w{&inputs[1], &inputs[2], nullptr, nullptr};
  if (optional_input_present(inputs, 3)) w.zero_points = &inputs[3];
  if (optional_input_present(inputs, 4)) w.g_idx = &inputs[4];
  return choose_nbits_plan(
      path_facts(attrs_, w, leading_rows(inputs[0].dims), raw_weights(w).has_value()));
}

ep::EpResult<void> MatMulNBitsKernel::execute(std::span<const ep::TensorView> inputs,
                                              std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity(kMatmulNbitsExecuteOp, inputs.size(), 3, 6, outputs.size(), 1));
  const NbitsGeometry& g = attrs_.geometry;
  const ep::TensorViewMut& y = outputs[0];
  CheckedInputs in = DOVRA_TRY(validate(g, inputs, y));
  std::vector<float> bias;
  if (in.bias != nullptr) bias = DOVRA_TRY(nbits::read_compute_input_f32(*in.bias));

  const bool constant_weights = input_is_constant_[1] && input_is_constant_[2] &&
                                (in.weights.zero_points == nullptr || input_is_constant_[3]) &&
                                (in.weights.g_idx == nullptr || input_is_constant_[4]);
  F32Input a = DOVRA_TRY(activation_f32(inputs[0]));
  const uint64_t m = leading_rows(inputs[0].dims);
  DOVRA_ASSERT(a.size() == m * g.k, "MatMulNBits: activation count differs from M * K");
  const uint64_t total = m * g.n;

  // A contiguous f32 Y that no input overlaps receives the result directly.
  std::vector<float> owned;
  std::span<float> result;
  const bool in_place = can_write_output_directly(inputs, y) &&
                        check_typed_output(y, DataType::Float32, total).is_ok();
  if (in_place) {
    result = y.contiguous_span<float>();
  } else {
    owned.assign(total, 0.0f);
    result = owned;
  }

  std::optional<RawWeights> raw = raw_weights(in.weights);
  const NbitsPathFacts facts = path_facts(attrs_, in.weights, m, raw.has_value());
  NbitsPlan plan = choose_nbits_plan(facts);
  nbits::NbitsCall call{g, in.weights, constant_weights, *caches_, a.values(), m, result};
  DOVRA_TRY(run_plan(plan, PlanContext{call, raw, bias, facts.cpu.isa_tier}));
  if (plan.path != NbitsPath::P1) add_bias(result, bias, g.n);
  if (in_place) return support::ok;
  return write_result(y, result);
}

}  // namespace dovra::ep_cpu
