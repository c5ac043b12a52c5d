#include "dovra-ep-cpu/kernels/elementwise/fast_paths.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-ir/layout.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::elementwise {

using ir::DataType;

namespace {

template <class T, class F>
inline void scalar_span(const T* a, bool a_scalar, const T* b, bool b_scalar, T* out, uint64_t n,
                        F f) {
  if (n == 0) return;  // a scalar operand is read before the loop
  if (a_scalar && b_scalar) {
    std::fill(out, out + n, f(a[0], b[0]));
  } else if (a_scalar) {
    const T x = a[0];
    for (uint64_t i = 0; i < n; ++i) out[i] = f(x, b[i]);
  } else if (b_scalar) {
    const T y = b[0];
    for (uint64_t i = 0; i < n; ++i) out[i] = f(a[i], y);
  } else {
    for (uint64_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
  }
}

template <class T>
void scalar_span_op(ArithmeticOp op, const T* a, bool as, const T* b, bool bs, T* out,
                    uint64_t n) {
  switch (op) {
    case ArithmeticOp::Sub:
      return scalar_span(a, as, b, bs, out, n, [](T x, T y) { return x - y; });
    case ArithmeticOp::Mul:
      return scalar_span(a, as, b, bs, out, n, [](T x, T y) { return x * y; });
    case ArithmeticOp::Div:
      return scalar_span(a, as, b, bs, out, n, [](T x, T y) { return x / y; });
    default: return scalar_span(a, as, b, bs, out, n, [](T x, T y) { return x + y; });
  }
}

const ArithSpanVariant kFastPathsVariants[] = {
    {"float_arith_span__scalar", support::IsaTier::Scalar, &arith_span_f32__scalar, &arith_span_f64__scalar},
    {"float_arith_span__avx2", support::IsaTier::Avx2, &arith_span_f32__avx2, &arith_span_f64__avx2},
};

// Outputs from this size on are split over the task pool, in pieces of
// kParallelChunk elements (a multiple of the half-precision block).
constexpr uint64_t kFastPathsParallelMinElements = uint64_t{1} << 17;
constexpr uint64_t kParallelChunk = uint64_t{1} << 14;

// Runs body(first, end) over [0, n), in parallel when n is large.
template <class Body>
void split_positions(uint64_t n, Body&& body) {
  if (n < kFastPathsParallelMinElements) {
    if (n != 0) body(uint64_t{0}, n);
    return;
  }
  task_runtime::parallel_for_chunks(n, kParallelChunk, 1, [&](uint64_t first, uint64_t end) {
    body(first * kParallelChunk, std::min(n, end * kParallelChunk));
  });
}

// out[i] = a[i mod na] op b[i mod nb] for i in [first, end), as runs in
// which neither operand wraps; a one-element operand is a scalar.
template <class T, class Span>
void periodic_range(ArithmeticOp op, const T* a, uint64_t na, const T* b, uint64_t nb, T* out,
                    uint64_t first, uint64_t end, Span span) {
  uint64_t ia = first % na;
  uint64_t ib = first % nb;
  for (uint64_t i = first; i < end;) {
    uint64_t run = end - i;
    if (na != 1) run = std::min(run, na - ia);
    if (nb != 1) run = std::min(run, nb - ib);
    span(op, a + ia, na == 1, b + ib, nb == 1, out + i, run);
    i += run;
    if (na != 1 && (ia += run) == na) ia = 0;
    if (nb != 1 && (ib += run) == nb) ib = 0;
  }
}

template <class T, class Span>
void periodic(ArithmeticOp op, const T* a, uint64_t na, const T* b, uint64_t nb, T* out,
              uint64_t n, Span span) {
  if (n == 0) return;
  DOVRA_ASSERT(na != 0 && nb != 0, "broadcast operand without elements");
  split_positions(n, [&](uint64_t first, uint64_t end) {
    periodic_range(op, a, na, b, nb, out, first, end, span);
  });
}

template <class T>
const T* elements(const ep::TensorView& v) {
  return reinterpret_cast<const T*>(v.data + v.byte_offset);
}
template <class T>
T* elements(std::byte* data, uint64_t offset) {
  return reinterpret_cast<T*>(data + offset);
}

void widen(bool is_bf16, const uint16_t* in, float* out, uint64_t n) {
  if (is_bf16) bf16_slice_to_f32({in, n}, {out, n});
  else f16_slice_to_f32({in, n}, {out, n});
}

bool half_binary_chunked(bool is_bf16, ArithmeticOp op, const uint16_t* a, uint64_t na,
                         const uint16_t* b, uint64_t nb, uint16_t* out, uint64_t n) {
  if (n > 0 && (na == 0 || nb == 0)) return false;
  if (n == 0) return true;
  const HalfOperand ha = prepare_half_operand(is_bf16, a, na, n);
  const HalfOperand hb = prepare_half_operand(is_bf16, b, nb, n);
  using Form = HalfOperand::Form;
  split_positions(n, [&](uint64_t first, uint64_t end) {
    alignas(32) float buf0[kHalfChunkElements];
    alignas(32) float buf1[kHalfChunkElements];
    for (uint64_t f = first; f < end; f += kHalfChunkElements) {
      const uint64_t m = std::min(end - f, kHalfChunkElements);
      if (ha.form == Form::Scalar && hb.form == Form::Whole) {
        fill_half_operand_block(hb, is_bf16, f, buf1, m);
        arith_span_f32(op, &ha.scalar, true, buf1, false, buf0, m);
      } else if (ha.form == Form::Whole && hb.form == Form::Scalar) {
        fill_half_operand_block(ha, is_bf16, f, buf0, m);
        arith_span_f32(op, buf0, false, &hb.scalar, true, buf0, m);
      } else {
        fill_half_operand_block(ha, is_bf16, f, buf0, m);
        fill_half_operand_block(hb, is_bf16, f, buf1, m);
        arith_span_f32(op, buf0, false, buf1, false, buf0, m);
      }
      if (is_bf16) f32_slice_to_bf16({buf0, m}, {out + f, m});
      else f32_slice_to_f16({buf0, m}, {out + f, m});
    }
  });
  return true;
}

// The storage [base, base + bytes) of a view, its end saturated at the top
// of the address space.
struct Extent {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};
template <class View>
Extent extent_of(const View& v, uint64_t bytes) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(v.data) + v.byte_offset;
  uintptr_t end = begin + bytes;
  if (end < begin) end = std::numeric_limits<uintptr_t>::max();
  return {begin, end};
}
bool disjoint(Extent x, Extent y) { return x.end <= y.begin || y.end <= x.begin; }

// Views the flat loops may read: a raw layout the typed readers accept.
bool flat_readable(const ep::TensorView& a, const ep::TensorView& b,
                   const ep::TensorViewMut& out) {
  return a.check_raw_layout().is_ok() && b.check_raw_layout().is_ok() &&
         out.check_raw_layout().is_ok();
}

bool is_fast_type(DataType t) {
  return t == DataType::Float32 || t == DataType::Float64 || t == DataType::Float16 ||
         t == DataType::BFloat16;
}

}  // namespace

void arith_span_f32__scalar(ArithmeticOp op, const float* a, bool a_scalar, const float* b,
                            bool b_scalar, float* out, uint64_t n) {
  scalar_span_op(op, a, a_scalar, b, b_scalar, out, n);
}
void arith_span_f64__scalar(ArithmeticOp op, const double* a, bool a_scalar, const double* b,
                            bool b_scalar, double* out, uint64_t n) {
  scalar_span_op(op, a, a_scalar, b, b_scalar, out, n);
}

std::span<const ArithSpanVariant> arith_span_variants() { return kFastPathsVariants; }

void arith_span_f32(ArithmeticOp op, const float* a, bool a_scalar, const float* b,
                    bool b_scalar, float* out, uint64_t n) {
  pick_variant(kFastPathsVariants).f32(op, a, a_scalar, b, b_scalar, out, n);
}
void arith_span_f64(ArithmeticOp op, const double* a, bool a_scalar, const double* b,
                    bool b_scalar, double* out, uint64_t n) {
  pick_variant(kFastPathsVariants).f64(op, a, a_scalar, b, b_scalar, out, n);
}

HalfOperand prepare_half_operand(bool is_bf16, const uint16_t* data, uint64_t count,
                                 uint64_t output_len) {
  HalfOperand op;
  op.count = count;
  if (count == output_len) {
    op.form = HalfOperand::Form::Whole;
    op.data = data;
  } else if (count == 1) {
    op.form = HalfOperand::Form::Scalar;
    widen(is_bf16, data, &op.scalar, 1);
  } else {
    op.form = HalfOperand::Form::Widened;
    op.widened.resize(count);
    widen(is_bf16, data, op.widened.data(), count);
  }
  return op;
}

void fill_half_operand_block(const HalfOperand& operand, bool is_bf16, uint64_t start,
                             float* dest, uint64_t n) {
  switch (operand.form) {
    case HalfOperand::Form::Whole:
      DOVRA_ASSERT(start <= operand.count && n <= operand.count - start,
                   "half operand block past its elements");
      widen(is_bf16, operand.data + start, dest, n);
      return;
    case HalfOperand::Form::Scalar:
      std::fill(dest, dest + n, operand.scalar);
      return;
    case HalfOperand::Form::Widened: {
      if (n == 0) return;
      const uint64_t count = operand.widened.size();
      DOVRA_ASSERT(count != 0, "half operand without elements");
      uint64_t s = start % count;
      for (uint64_t done = 0; done < n;) {
        uint64_t run = std::min(n - done, count - s);
        std::memcpy(dest + done, operand.widened.data() + s, run * sizeof(float));
        done += run;
        s = 0;
      }
      return;
    }
  }
}

bool f16_binary_chunked(ArithmeticOp op, const uint16_t* a, uint64_t na, const uint16_t* b,
                        uint64_t nb, uint16_t* out, uint64_t n) {
  return half_binary_chunked(false, op, a, na, b, nb, out, n);
}
bool bf16_binary_chunked(ArithmeticOp op, const uint16_t* a, uint64_t na, const uint16_t* b,
                         uint64_t nb, uint16_t* out, uint64_t n) {
  return half_binary_chunked(true, op, a, na, b, nb, out, n);
}

void same_shape_loop_f32(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                         std::byte* out, uint64_t out_offset, uint64_t n) {
  broadcast_loop_f32(op, a, b, out, out_offset, n, n, n);
}
void same_shape_loop_f64(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                         std::byte* out, uint64_t out_offset, uint64_t n) {
  broadcast_loop_f64(op, a, b, out, out_offset, n, n, n);
}
void same_shape_loop_f16(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                         std::byte* out, uint64_t out_offset, uint64_t n) {
  broadcast_loop_f16(op, a, b, out, out_offset, n, n, n);
}
void same_shape_loop_bf16(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                          std::byte* out, uint64_t out_offset, uint64_t n) {
  broadcast_loop_bf16(op, a, b, out, out_offset, n, n, n);
}

void broadcast_loop_f32(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                        std::byte* out, uint64_t out_offset, uint64_t n, uint64_t na,
                        uint64_t nb) {
  periodic(op, elements<float>(a), na, elements<float>(b), nb, elements<float>(out, out_offset), n,
           &arith_span_f32);
}
void broadcast_loop_f64(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                        std::byte* out, uint64_t out_offset, uint64_t n, uint64_t na,
                        uint64_t nb) {
  periodic(op, elements<double>(a), na, elements<double>(b), nb,
           elements<double>(out, out_offset), n, &arith_span_f64);
}
void broadcast_loop_f16(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                        std::byte* out, uint64_t out_offset, uint64_t n, uint64_t na,
                        uint64_t nb) {
  bool done = f16_binary_chunked(op, elements<uint16_t>(a), na, elements<uint16_t>(b), nb,
                                 elements<uint16_t>(out, out_offset), n);
  DOVRA_ASSERT(done, "broadcast operand without elements");
}
void broadcast_loop_bf16(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                         std::byte* out, uint64_t out_offset, uint64_t n, uint64_t na,
                         uint64_t nb) {
  bool done = bf16_binary_chunked(op, elements<uint16_t>(a), na, elements<uint16_t>(b), nb,
                                  elements<uint16_t>(out, out_offset), n);
  DOVRA_ASSERT(done, "broadcast operand without elements");
}

BroadcastOperandClass classify_broadcast_operand(const ep::TensorView& input,
                                                 std::span<const uint64_t> output_dims) {
  using Kind = BroadcastOperandClass::Kind;
  if (!input.is_contiguous()) return {Kind::Unsupported, 0};
  if (std::ranges::equal(input.dims, output_dims)) return {Kind::SameShape, 0};
  size_t lead = 0;
  while (lead < input.dims.size() && input.dims[lead] == 1) ++lead;
  std::span<const uint64_t> rest = input.dims.subspan(lead);
  if (rest.size() > output_dims.size() ||
      !std::ranges::equal(rest, output_dims.subspan(output_dims.size() - rest.size())))
    return {Kind::Unsupported, 0};
  uint64_t period = 1;
  for (uint64_t d : rest) period *= d;
  return {Kind::Suffix, period};
}

namespace {
void run_loop(bool same_shape, ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
              const ep::TensorViewMut& out, uint64_t n, uint64_t na, uint64_t nb) {
  switch (out.dtype) {
    case DataType::Float32:
      return same_shape ? same_shape_loop_f32(op, a, b, out.data, out.byte_offset, n)
                        : broadcast_loop_f32(op, a, b, out.data, out.byte_offset, n, na, nb);
    case DataType::Float64:
      return same_shape ? same_shape_loop_f64(op, a, b, out.data, out.byte_offset, n)
                        : broadcast_loop_f64(op, a, b, out.data, out.byte_offset, n, na, nb);
    case DataType::Float16:
      return same_shape ? same_shape_loop_f16(op, a, b, out.data, out.byte_offset, n)
                        : broadcast_loop_f16(op, a, b, out.data, out.byte_offset, n, na, nb);
    default:
      return same_shape ? same_shape_loop_bf16(op, a, b, out.data, out.byte_offset, n)
                        : broadcast_loop_bf16(op, a, b, out.data, out.byte_offset, n, na, nb);
  }
}
}  // namespace

bool same_shape_fast_path(ArithmeticOp op, std::span<const ep::TensorView> inputs,
                          const ep::TensorViewMut& output) {
  if (inputs.size() != 2) return false;
  const ep::TensorView& a = inputs[0];
  const ep::TensorView& b = inputs[1];
  if (a.dtype != output.dtype || b.dtype != output.dtype) return false;
  for (const ep::TensorView* in : {&a, &b})
    if (!std::ranges::equal(in->dims, output.dims) ||
        !std::ranges::equal(in->strides, output.strides))
      return false;
  // An empty output is served as it stands: there is no element to place.
  if (output.element_count() == 0) return is_fast_type(output.dtype);
  if (!ir::is_dense_layout(output.dims, output.strides)) return false;
  // Slot i lies i elements above the base only when no stride runs backwards.
  for (int64_t s : output.strides)
    if (s < 0) return false;
  if (!flat_readable(a, b, output)) return false;
  const uint64_t bytes = output.storage_bytes();
  const Extent o = extent_of(output, bytes);
  if (!disjoint(o, extent_of(a, bytes)) || !disjoint(o, extent_of(b, bytes))) return false;
  if (!is_fast_type(output.dtype)) return false;
  const uint64_t n = output.element_count();
  run_loop(true, op, a, b, output, n, n, n);
  return true;
}

bool broadcast_fast_path(ArithmeticOp op, std::span<const ep::TensorView> inputs,
                         const ep::TensorViewMut& output) {
  using Kind = BroadcastOperandClass::Kind;
  if (inputs.size() != 2) return false;
  const ep::TensorView& a = inputs[0];
  const ep::TensorView& b = inputs[1];
  if (a.dtype != output.dtype || b.dtype != output.dtype) return false;
  if (!output.is_contiguous()) return false;
  const BroadcastOperandClass ca = classify_broadcast_operand(a, output.dims);
  const BroadcastOperandClass cb = classify_broadcast_operand(b, output.dims);
  if (ca.kind == Kind::Unsupported || cb.kind == Kind::Unsupported) return false;
  if (ca.kind != Kind::Suffix && cb.kind != Kind::Suffix) return false;
  if (!flat_readable(a, b, output)) return false;
  const Extent o = extent_of(output, output.storage_bytes());
  if (!disjoint(o, extent_of(a, a.storage_bytes())) ||
      !disjoint(o, extent_of(b, b.storage_bytes())))
    return false;
  if (!is_fast_type(output.dtype)) return false;
  const uint64_t n = output.element_count();
  const uint64_t na = ca.kind == Kind::SameShape ? n : ca.period;
  const uint64_t nb = cb.kind == Kind::SameShape ? n : cb.period;
  run_loop(false, op, a, b, output, n, na, nb);
  return true;
}

}  // namespace dovra::ep_cpu::elementwise
