// The general bodies of two-operand (and n-ary) arithmetic: Add, Sub, Mul,
// Div, Min, Max, Sum, Mean, Pow and Mod for the twelve numeric element
// types, under ONNX multidirectional broadcasting into output 0's dims.
//
// A body reads every input completely (through the typed readers, so any
// strides are honoured), folds them left to right into an accumulator of
// the output's shape (f32 for the half types, narrowed once at the end) and
// writes output 0 in one last step: a failed call leaves the output as it
// was, and the output may share storage with an input.
//
// Integer arithmetic is written out so it is defined for every input: sums,
// differences and products wrap at the element width, a zero divisor gives
// 0, the minimum divided by -1 gives the minimum, and Pow saturates.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/kernels/elementwise/arith_op.hpp"

namespace dovra::ep_cpu::elementwise {

// The eight integer types, and the four floating-point ones.
bool is_integer_element_type(ir::DataType t);
bool is_float_element_type(ir::DataType t);

// Sub, Mul, Div, Min, Max, Sum or Mean over `inputs` (1 or more; Sub, Mul
// and Div exactly 2) for input 0's element type. An element type without a
// body gives the unsupported-element-type error for the operator.
ep::EpResult<void> arithmetic_body(ArithmeticOp op, std::span<const ep::TensorView> inputs,
                                   const ep::TensorViewMut& output);

// Add of exactly two inputs; input 1's element type is checked first.
ep::EpResult<void> add_body(std::span<const ep::TensorView> inputs,
                            const ep::TensorViewMut& output);

// Pow: the base's element type is the output's; the exponent may be of any
// numeric type. Integer bases with integer exponents are exact (saturating
// where the power does not fit); other integer powers go through f64,
// truncated and saturated (NaN gives 0). A Float32 base uses the f32 power
// only when the exponent is exactly an f32 value, else the f64 power
// rounded once, so wide integer exponents are never narrowed.
ep::EpResult<void> pow_body(std::span<const ep::TensorView> inputs,
                            const ep::TensorViewMut& output);

// Mod: truncated remainder for the float types (fmod must be set); for the
// integer types floored unless `fmod`, a divisor of 0 (or -1) giving 0.
ep::EpResult<void> mod_body(bool fmod, std::span<const ep::TensorView> inputs,
                            const ep::TensorViewMut& output);

// The exponent of Pow as f64 values in row-major order (Int64 and Uint64
// rounded to nearest); a non-numeric type is refused.
ep::EpResult<std::vector<double>> pow_exponent_as_f64(const ep::TensorView& exponent);

// Exact integer power with saturation at T's limits; a negative exponent
// gives the truncated reciprocal (0 except for bases 1 and -1; base 0 gives
// T's maximum, as the saturated infinity).
template <class T>
T exact_int_pow(T base, int64_t exponent);

// An f64 result stored in an integer type: truncated toward zero,
// saturated at the type's limits, NaN giving 0.
template <class T>
T saturate_from_f64(double v);

}  // namespace dovra::ep_cpu::elementwise
