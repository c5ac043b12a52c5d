// The one-input math functions on f32 arrays: the 23 operators of the
// unary-math kernel, and Sqrt, Erf and Tanh. Each call picks the 8-lane body
// or the scalar formula and the calling thread or the task pool by the rule
// of the activation dispatchers.
#pragma once

#include <cstdint>
#include <string_view>

namespace dovra::ep_cpu {

enum class UnaryMathKind : uint8_t {
  Abs = 0, Neg, Reciprocal, Exp, Log, Sign, Floor, Ceil, Round, Sin, Cos, Sigmoid, Softplus,
  Softsign, Acos, Acosh, Asin, Asinh, Atan, Atanh, Cosh, Sinh, Tan,
};
inline constexpr uint8_t kUnaryMathKindCount = 23;

// The ONNX operator name of a kind, as messages write it.
std::string_view unary_math_op_name(UnaryMathKind kind);

// The scalar formula of a kind for one element.
float unary_math_scalar(UnaryMathKind kind, float x);
// The same formulas evaluated in double precision, for Float64 tensors.
double unary_math_f64(UnaryMathKind kind, double x);

// output[i] = kind(input[i]) for i < n; m >= n is the output's room.
void unary_math_f32(const UnaryMathKind& kind, const float* in, uint64_t n, float* out, uint64_t m);

// Sqrt, Erf and Tanh, by their one-byte code.
enum class SqrtErfTanh : uint8_t { Sqrt = 0, Erf = 1, Tanh = 2 };
std::string_view sqrt_erf_tanh_name(SqrtErfTanh op);

// From 65,536 elements the work may go to an installed task runtime, from
// 1,048,576 to the task pool; Erf records a dispatch-ledger entry per call.
void unary_sqrt_erf_tanh_f32(SqrtErfTanh op, const float* src, uint64_t n, float* dst,
                             uint64_t dst_count);
// The portable Erf: NaN gives 0x7FC00000, the rest erf_f64 rounded to f32.
void erf_f32_scalar_slice(const float* src, uint64_t src_count, float* dst, uint64_t dst_count);

}  // namespace dovra::ep_cpu
