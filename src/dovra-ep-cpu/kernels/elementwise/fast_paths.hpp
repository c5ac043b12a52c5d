// Vectorised fast paths of two-operand floating-point arithmetic (Add, Sub,
// Mul, Div on Float32, Float64, Float16 and BFloat16).
//
// The kernels offer a call to `same_shape_fast_path`, then to
// `broadcast_fast_path`; each either computes the whole output straight from
// the views' memory and answers true, or answers false having written
// nothing, and the kernel takes its general body. Neither ever fails: any
// unmet condition (mixed types, strided or overlapping views, a broadcast
// that is not a trailing block) simply declines, and the general body then
// reports whatever is wrong.
//
// Every element gets exactly one IEEE operation in its type (the half types
// widened exactly to f32 and narrowed once, to nearest even), so the AVX2
// and scalar bodies agree bit for bit. Large outputs are spread over the
// task pool.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/tensor_view.hpp"
#include "dovra-ep-cpu/kernels/elementwise/arith_op.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::elementwise {

// out[i] = a[i] op b[i] for i < n, where a scalar operand repeats its one
// element. Codes Sub, Mul and Div act as named; any other code adds.
void arith_span_f32(ArithmeticOp op, const float* a, bool a_scalar, const float* b,
                    bool b_scalar, float* out, uint64_t n);
void arith_span_f64(ArithmeticOp op, const double* a, bool a_scalar, const double* b,
                    bool b_scalar, double* out, uint64_t n);

// The bodies behind the two entry points, for tests that run each tier.
struct ArithSpanVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*f32)(ArithmeticOp, const float*, bool, const float*, bool, float*, uint64_t);
  void (*f64)(ArithmeticOp, const double*, bool, const double*, bool, double*, uint64_t);
};
std::span<const ArithSpanVariant> arith_span_variants();

void arith_span_f32__scalar(ArithmeticOp op, const float* a, bool a_scalar, const float* b,
                            bool b_scalar, float* out, uint64_t n);
void arith_span_f64__scalar(ArithmeticOp op, const double* a, bool a_scalar, const double* b,
                            bool b_scalar, double* out, uint64_t n);
void arith_span_f32__avx2(ArithmeticOp op, const float* a, bool a_scalar, const float* b,
                          bool b_scalar, float* out, uint64_t n);
void arith_span_f64__avx2(ArithmeticOp op, const double* a, bool a_scalar, const double* b,
                          bool b_scalar, double* out, uint64_t n);

// One Float16 or BFloat16 operand of a half-precision loop, presented to the
// loop as blocks of f32 values. The flag saying which 16-bit type it holds
// travels with the calls, not with the operand.
struct HalfOperand {
  enum class Form : uint8_t {
    Whole,    // as many elements as the output: widened block by block
    Scalar,   // one element against a longer output: widened once
    Widened,  // any other count: all elements widened once, read cyclically
  };
  Form form = Form::Whole;
  const uint16_t* data = nullptr;  // Whole only (borrowed)
  uint64_t count = 0;
  float scalar = 0.0f;             // Scalar only
  std::vector<float> widened;      // Widened only
};

HalfOperand prepare_half_operand(bool is_bf16, const uint16_t* data, uint64_t count,
                                 uint64_t output_len);
// dest[i] = operand element (start + i) mod count, widened, for i < n.
void fill_half_operand_block(const HalfOperand& operand, bool is_bf16, uint64_t start,
                             float* dest, uint64_t n);

// Elements per f32 block of the half-precision loops (two 4 KiB buffers).
inline constexpr uint64_t kHalfChunkElements = 1024;

// out[i] = a[i mod na] op b[i mod nb] for i < n over 16-bit patterns,
// through f32 blocks. Declines (false, nothing written) only when an operand
// is empty while the output is not.
bool f16_binary_chunked(ArithmeticOp op, const uint16_t* a, uint64_t na, const uint16_t* b,
                        uint64_t nb, uint16_t* out, uint64_t n);
bool bf16_binary_chunked(ArithmeticOp op, const uint16_t* a, uint64_t na, const uint16_t* b,
                         uint64_t nb, uint16_t* out, uint64_t n);

// The flat loops over the views' storage from data + byte offset:
// same-shape out[i] = a[i] op b[i]; broadcast out[i] = a[i mod na] op
// b[i mod nb]. The caller guarantees the counts and no overlap.
void same_shape_loop_f32(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                         std::byte* out, uint64_t out_offset, uint64_t n);
void same_shape_loop_f64(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                         std::byte* out, uint64_t out_offset, uint64_t n);
void same_shape_loop_f16(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                         std::byte* out, uint64_t out_offset, uint64_t n);
void same_shape_loop_bf16(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                          std::byte* out, uint64_t out_offset, uint64_t n);
void broadcast_loop_f32(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                        std::byte* out, uint64_t out_offset, uint64_t n, uint64_t na, uint64_t nb);
void broadcast_loop_f64(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                        std::byte* out, uint64_t out_offset, uint64_t n, uint64_t na, uint64_t nb);
void broadcast_loop_f16(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                        std::byte* out, uint64_t out_offset, uint64_t n, uint64_t na, uint64_t nb);
void broadcast_loop_bf16(ArithmeticOp op, const ep::TensorView& a, const ep::TensorView& b,
                         std::byte* out, uint64_t out_offset, uint64_t n, uint64_t na,
                         uint64_t nb);

// How one operand of the broadcast path relates to the output's dims.
struct BroadcastOperandClass {
  enum class Kind : uint8_t { SameShape, Suffix, Unsupported };
  Kind kind = Kind::Unsupported;
  uint64_t period = 0;  // Suffix only: the operand repeats every `period` outputs
};
BroadcastOperandClass classify_broadcast_operand(const ep::TensorView& input,
                                                 std::span<const uint64_t> output_dims);

// The two selections; true when the output has been written.
bool same_shape_fast_path(ArithmeticOp op, std::span<const ep::TensorView> inputs,
                          const ep::TensorViewMut& output);
bool broadcast_fast_path(ArithmeticOp op, std::span<const ep::TensorView> inputs,
                         const ep::TensorViewMut& output);

}  // namespace dovra::ep_cpu::elementwise
