// QLinearMatMul: the exact integer product of two 8-bit quantised tensors
// under numpy batch broadcasting, requantised to an 8-bit output.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-ep-cpu/kernels/gemm/qlinear_scratch.hpp"
#include "dovra-ep-cpu/kernels/qgemm/qgemm.hpp"
#include "dovra-ep-cpu/ops/quantization.hpp"
#include "dovra-ep-cpu/ops/quantization_io.hpp"
#include "dovra-ir/layout.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/element_types.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;
using Dims = std::vector<uint64_t>;

ep::EpError qlinear_matmul_failed(std::string text) { return ep::EpError::kernel_failed(std::move(text)); }


struct QLinearMatMulShapes {
  Dims a_batch, b_batch, a_strides, b_strides, batch, out;
  uint64_t m = 1, k = 0, n = 1, batch_count = 1;
  bool a_1d = false;
};

ep::EpResult<QLinearMatMulShapes> resolve_shapes(std::span<const uint64_t> a,
                                                 std::span<const uint64_t> b) {
  if (a.empty() || b.empty()) return support::err(qlinear_matmul_failed("QLinearMatMul: operands must be at least 1-D"));
  QLinearMatMulShapes s;
  s.a_1d = a.size() == 1;
  const bool b_1d = b.size() == 1;
  s.k = a.back();
  s.m = s.a_1d ? 1 : a[a.size() - 2];
  const uint64_t bk = b_1d ? b[0] : b[b.size() - 2];
  s.n = b_1d ? 1 : b.back();
  if (s.k != bk) return support::err(qlinear_matmul_failed(fmt::format("QLinearMatMul: inner dims disagree ({} vs {})", s.k, bk)));
  if (!s.a_1d) s.a_batch.assign(a.begin(), a.end() - 2);
  if (!b_1d) s.b_batch.assign(b.begin(), b.end() - 2);
  s.a_strides = ir::contiguous_strides(s.a_batch);
  s.b_strides = ir::contiguous_strides(s.b_batch);
  auto batch = ir::broadcast_shapes(s.a_batch, s.b_batch);
  if (batch.is_err()) return support::err(ep::EpError(std::move(batch).error()));
  s.batch = std::move(batch).value();
  for (uint64_t d : s.batch) s.batch_count *= d;
  s.out = s.batch;
  if (!s.a_1d) s.out.push_back(s.m);
  if (!b_1d) s.out.push_back(s.n);
  return s;
}

// The offset (in matrices) of one operand's batch for the broadcast index.
uint64_t batch_offset(std::span<const uint64_t> dims, std::span<const uint64_t> strides,
                      std::span<const uint64_t> index) {
  uint64_t off = 0;
  const size_t shift = index.size() - dims.size();
  for (size_t i = 0; i < dims.size(); ++i)
    if (dims[i] != 1) off += strides[i] * index[i + shift];
  return off;
}

struct QuantParams {
  std::vector<float> scales;
  std::vector<int32_t> zero_points;
  bool per_channel = false;
};

bool per_tensor_shape(std::span<const uint64_t> d) { return d.empty() || (d.size() == 1 && d[0] == 1); }

// The per-row (a) or per-column (b) shape of an operand's parameters.
bool channel_shape(std::span<const uint64_t> scale, std::span<const uint64_t> operand, bool is_b) {
  const size_t r = operand.size();
  if (r < 2) return false;
  if (r == 2) return scale.size() == 1 && scale[0] == operand[is_b ? 1 : 0];
  if (scale.size() != r) return false;
  for (size_t i = 0; i + 2 < r; ++i)
    if (scale[i] != operand[i]) return false;
  return is_b ? scale[r - 2] == 1 && scale[r - 1] == operand[r - 1]
              : scale[r - 2] == operand[r - 2] && scale[r - 1] == 1;
}

bool valid_scales(std::span<const float> scales) {
  for (float s : scales)
    if (!(std::isfinite(s) && s > 0.0f)) return false;
  return true;
}

ep::EpResult<std::vector<int32_t>> read_byte_zero_points(const ep::TensorView& v) {
  if (!is_byte_type(v.dtype))
    return support::err(qlinear_matmul_failed(fmt::format("QLinearMatMul: expected Int8 or Uint8 tensor, got {}",
                                           ir::data_type_name(v.dtype))));
  std::vector<int64_t> wide = DOVRA_TRY(read_quantized_as_i64("QLinearMatMul", v));
  return std::vector<int32_t>(wide.begin(), wide.end());
}

ep::EpResult<QuantParams> decode_params(std::string_view label, const ep::TensorView& scale,
                                        const ep::TensorView& zp, std::span<const uint64_t> operand,
                                        bool is_b) {
  const Dims sd(scale.dims.begin(), scale.dims.end());
  if (sd != Dims(zp.dims.begin(), zp.dims.end()))
    return support::err(qlinear_matmul_failed(fmt::format("QLinearMatMul: {0}_scale and {0}_zero_point shapes must match", label)));
  QuantParams p;
  p.per_channel = !per_tensor_shape(sd);
  if (p.per_channel && !channel_shape(sd, operand, is_b))
    return support::err(qlinear_matmul_failed(fmt::format("QLinearMatMul: invalid {} scale/zero-point shape {} for operand shape {}",
                                           label, dims_text(sd), dims_text(operand))));
  p.scales = DOVRA_TRY(read_f32_input(scale));
  if (!valid_scales(p.scales)) return support::err(qlinear_matmul_failed("QLinearMatMul: scales must be finite and positive"));
  p.zero_points = DOVRA_TRY(read_byte_zero_points(zp));
  return p;
}

ep::EpResult<void> check_operand_types(std::span<const ep::TensorView> in, const ep::TensorViewMut& out) {
  if (!is_byte_type(in[0].dtype) || !is_byte_type(in[3].dtype) || !is_byte_type(out.dtype))
    return support::err(qlinear_matmul_failed("QLinearMatMul: A, B, and output must have Int8 or Uint8 dtype"));
  if (in[2].dtype != in[0].dtype || in[5].dtype != in[3].dtype)
    return support::err(qlinear_matmul_failed("QLinearMatMul: each input zero_point must match its quantized input dtype"));
  if (in[7].dtype != out.dtype)
    return support::err(qlinear_matmul_failed("QLinearMatMul: output dtype must match y_zero_point dtype"));
  for (size_t i : {1, 4, 6})
    if (in[i].dtype != DataType::Float32)
      return support::err(qlinear_matmul_failed(fmt::format("QLinearMatMul: scale input {} must be Float32", i)));
  return support::ok;
}

struct OutputParams {
  float scale = 1.0f;
  int32_t zero_point = 0;
};

ep::EpResult<OutputParams> decode_output(const ep::TensorView& scale, const ep::TensorView& zp) {
  const Dims sd(scale.dims.begin(), scale.dims.end());
  if (sd != Dims(zp.dims.begin(), zp.dims.end()))
    return support::err(qlinear_matmul_failed("QLinearMatMul: y_scale and y_zero_point shapes must match"));
  if (!per_tensor_shape(sd))
    return support::err(qlinear_matmul_failed("QLinearMatMul: output scale and zero point must be scalar"));
  std::vector<float> s = DOVRA_TRY(read_f32_input(scale));
  if (!valid_scales(s)) return support::err(qlinear_matmul_failed("QLinearMatMul: scales must be finite and positive"));
  std::vector<int32_t> z = DOVRA_TRY(read_byte_zero_points(zp));
  return OutputParams{s.at(0), z.at(0)};
}

// Everything one call's batches read.
struct Problem {
  const QLinearMatMulShapes* shapes;
  const QuantParams* a;
  const QuantParams* b;
  OutputParams y;
  const uint8_t* a_bytes;
  const uint8_t* b_bytes;
  bool a_signed, b_signed, y_signed;
};

void requantize_batch(const Problem& p, uint64_t a_off, const std::vector<float>& b_scales,
                      const std::vector<int32_t>& acc, uint8_t* region) {
  const uint64_t m = p.shapes->m, n = p.shapes->n;
  std::vector<float> shared(n);
  if (!p.a->per_channel)
    for (uint64_t c = 0; c < n; ++c) shared[c] = (p.a->scales[0] * b_scales[c]) / p.y.scale;
  auto row = [&](uint64_t r) {
    std::vector<float> own;
    const float* mult = shared.data();
    if (p.a->per_channel) {
      own.resize(n);
      const float as = p.a->scales[r + m * a_off];
      for (uint64_t c = 0; c < n; ++c) own[c] = (b_scales[c] * as) / p.y.scale;
      mult = own.data();
    }
    qgemm::requantize_row({acc.data() + r * n, mult, n, p.y.zero_point, p.y_signed}, region + r * n);
  };
  if (m * n < 65536) {
    for (uint64_t r = 0; r < m; ++r) row(r);
  } else {
    gemm::pool_for(m, row);
  }
}

void run_batches(const Problem& p, std::vector<int32_t>& acc, uint8_t* out) {
  const QLinearMatMulShapes& s = *p.shapes;
  const uint64_t m = s.m, k = s.k, n = s.n;
  std::vector<uint64_t> index(s.batch.size(), 0);
  std::vector<int32_t> za(m), zb(n);
  std::vector<float> b_scales(n);
  for (uint64_t t = 0; t < s.batch_count; ++t) {
    const uint64_t a_off = batch_offset(s.a_batch, s.a_strides, index);
    const uint64_t b_off = batch_offset(s.b_batch, s.b_strides, index);
    for (uint64_t c = 0; c < n; ++c) {
      const uint64_t i = p.b->per_channel ? c + n * b_off : 0;
      zb[c] = p.b->zero_points[i];
      b_scales[c] = p.b->scales[i];
    }
    for (uint64_t r = 0; r < m; ++r) za[r] = p.a->zero_points[p.a->per_channel ? r + m * a_off : 0];
    acc.assign(m * n, 0);
    qgemm::qgemm_accumulate({p.a_bytes + a_off * m * k, m * k, p.a_signed},
                            {p.b_bytes + b_off * k * n, k * n, p.b_signed}, za, zb, m, k, n, acc);
    requantize_batch(p, a_off, b_scales, acc, out + t * m * n);
    for (size_t d = index.size(); d-- > 0;) {
      if (++index[d] < s.batch[d]) break;
      index[d] = 0;
    }
  }
}

}  // namespace

void QLinearMatMulKernel::set_constant_inputs(std::span<const bool> flags) {
  for (size_t i = 0; i < 8; ++i) constant_[i] = i < flags.size() && flags[i];
}

ep::EpResult<void> QLinearMatMulKernel::execute(std::span<const ep::TensorView> in,
                                                std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("QLinearMatMul", in.size(), 8, 8, outputs.size(), 1));
  const ep::TensorViewMut& out = outputs[0];
  DOVRA_TRY(check_operand_types(in, out));
  const QLinearMatMulShapes shapes = DOVRA_TRY(resolve_shapes(in[0].dims, in[3].dims));
  if (!std::equal(out.dims.begin(), out.dims.end(), shapes.out.begin(), shapes.out.end()))
    return support::err(qlinear_matmul_failed(fmt::format("QLinearMatMul: output shape {} must be {}",
                                           dims_text(out.dims), dims_text(shapes.out))));
  const QuantParams a = DOVRA_TRY(decode_params("a", in[1], in[2], in[0].dims, false));
  const QuantParams b = DOVRA_TRY(decode_params("b", in[4], in[5], in[3].dims, true));
  const OutputParams y = DOVRA_TRY(decode_output(in[6], in[7]));
  const InputBytes a_bytes = DOVRA_TRY(input_bytes(in[0]));
  const InputBytes b_bytes = DOVRA_TRY(input_bytes(in[3]));
  const uint64_t total = shapes.batch_count * shapes.m * shapes.n;
  ByteOutput target(out, total);
  std::vector<int32_t> acc = gemm::take_qlinear_scratch();
  if (shapes.n > 0) {
    const Problem p{&shapes, &a, &b, y, a_bytes.data, b_bytes.data,
                    in[0].dtype == DataType::Int8, in[3].dtype == DataType::Int8,
                    out.dtype == DataType::Int8};
    run_batches(p, acc, target.data());
  }
  gemm::finish_qlinear_scratch(std::move(acc));
  return target.finish();
}

}  // namespace dovra::ep_cpu
