#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernels/elementwise/bodies.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/elementwise/broadcast.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu::elementwise {

using ir::DataType;

namespace {

template <DataType D>
using Num = ElementType<D>;

ep::EpError mixed_operands(std::string_view op, DataType got, DataType expected) {
  return ep::EpError::kernel_failed(mixed_operand_type_text(op, got, expected));
}

// Integer arithmetic in the unsigned type of at least 32 bits, so it wraps
// instead of overflowing a promoted int.
template <class T>
using Wide = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;

template <class T>
T wrap_add(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(Wide<T>(a) + Wide<T>(b));
  else return a + b;
}
template <class T>
T wrap_sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(Wide<T>(a) - Wide<T>(b));
  else return a - b;
}
template <class T>
T wrap_mul(T a, T b) {
  if constexpr (std::is_integral_v<T>) return static_cast<T>(Wide<T>(a) * Wide<T>(b));
  else return a * b;
}
template <class T>
T safe_div(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    if (b == 0) return 0;
    // x / -1 is the wrapped negation, so the minimum stays the minimum.
    if constexpr (std::is_signed_v<T>)
      if (b == -1) return static_cast<T>(Wide<T>(0) - Wide<T>(a));
    return static_cast<T>(a / b);
  } else {
    return a / b;
  }
}
template <class T>
T pick_min(T a, T b) {
  if constexpr (std::is_floating_point_v<T>)
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  return a < b ? a : b;
}
template <class T>
T pick_max(T a, T b) {
  if constexpr (std::is_floating_point_v<T>)
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<T>::quiet_NaN();
  return a > b ? a : b;
}

template <class T>
T remainder_of(T a, T b, bool fmod_flag) {
  if constexpr (std::is_same_v<T, float>) {
    return std::fmod(a, b);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::fmod(a, b);
  } else {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      if (b == -1) return 0;
      T r = static_cast<T>(a % b);
      if (!fmod_flag && r != 0 && ((r < 0) != (b < 0))) r = static_cast<T>(r + b);
      return r;
    } else {
      return static_cast<T>(a % b);
    }
  }
}

// Reads input m through N's reader after checking its element type.
template <class N>
ep::EpResult<std::vector<typename N::Stored>> read_operand(std::string_view op,
                                                           const ep::TensorView& v) {
  if (v.dtype != N::kType) return support::err(mixed_operands(op, v.dtype, N::kType));
  return N::read(v);
}

// Lays `x` (dims `dims`) out as the accumulator, in the output's shape.
template <class N>
ep::EpResult<void> lay_out(std::vector<typename N::Acc>& acc, std::vector<typename N::Stored>& x,
                           std::span<const uint64_t> dims, std::span<const uint64_t> out_dims) {
  using S = typename N::Stored;
  using A = typename N::Acc;
  if constexpr (std::is_same_v<S, A>) {
    if (std::ranges::equal(dims, out_dims) && x.size() == dims_element_count(out_dims)) {
      acc = std::move(x);  // already in the output's shape
      return support::ok;
    }
  }
  acc.resize(dims_element_count(out_dims));
  return broadcast_for_each_parallel(std::span<const S>(x), dims, out_dims,
                                     [&](uint64_t p, S v) { acc[p] = N::widen(v); });
}

// Combines `x` into the accumulator: acc[p] = f(acc[p], x at p).
template <class N, class F>
ep::EpResult<void> combine(std::vector<typename N::Acc>& acc,
                           const std::vector<typename N::Stored>& x,
                           std::span<const uint64_t> dims, std::span<const uint64_t> out_dims,
                           F f) {
  using S = typename N::Stored;
  return broadcast_for_each_parallel(std::span<const S>(x), dims, out_dims,
                                     [&](uint64_t p, S v) { acc[p] = f(acc[p], N::widen(v)); });
}

// The left fold shared by every n-ary body. With `read_first` (Add, Mod)
// input 1's type is checked and both inputs are read before either is
// broadcast; otherwise each input is checked, read and broadcast in turn.
template <class N, class F>
ep::EpResult<void> fold(std::string_view name, bool read_first, bool mean,
                        std::span<const ep::TensorView> inputs, const ep::TensorViewMut& output,
                        F f) {
  using S = typename N::Stored;
  using A = typename N::Acc;
  DOVRA_ASSERT(!inputs.empty(), "index out of bounds: the len is 0 but the index is 0");
  std::vector<std::vector<S>> read;
  if (read_first) {
    for (size_t m = 1; m < inputs.size(); ++m)
      if (inputs[m].dtype != N::kType)
        return support::err(mixed_operands(name, inputs[m].dtype, N::kType));
    for (const ep::TensorView& v : inputs) read.push_back(DOVRA_TRY(N::read(v)));
  }
  const std::span<const uint64_t> out_dims = output.dims;
  std::vector<A> acc;
  for (size_t m = 0; m < inputs.size(); ++m) {
    std::vector<S> x =
        read_first ? std::move(read[m]) : DOVRA_TRY(read_operand<N>(name, inputs[m]));
    if (m == 0) DOVRA_TRY(lay_out<N>(acc, x, inputs[m].dims, out_dims));
    else DOVRA_TRY(combine<N>(acc, x, inputs[m].dims, out_dims, f));
  }
  if (mean) {
    const A count = static_cast<A>(inputs.size());
    for (A& v : acc) v = v / count;
  }
  return N::write_acc(output, std::move(acc));
}

template <class N>
ep::EpResult<void> fold_op(ArithmeticOp op, std::span<const ep::TensorView> inputs,
                           const ep::TensorViewMut& output) {
  using A = typename N::Acc;
  const std::string_view name = arithmetic_op_name(op);
  auto run = [&](bool mean, auto f) { return fold<N>(name, false, mean, inputs, output, f); };
  switch (op) {
    case ArithmeticOp::Sub: return run(false, [](A a, A b) { return wrap_sub(a, b); });
    case ArithmeticOp::Mul: return run(false, [](A a, A b) { return wrap_mul(a, b); });
    case ArithmeticOp::Div: return run(false, [](A a, A b) { return safe_div(a, b); });
    case ArithmeticOp::Min: return run(false, [](A a, A b) { return pick_min(a, b); });
    case ArithmeticOp::Max: return run(false, [](A a, A b) { return pick_max(a, b); });
    case ArithmeticOp::Mean: return run(true, [](A a, A b) { return wrap_add(a, b); });
    default: return run(false, [](A a, A b) { return wrap_add(a, b); });
  }
}

// ---- Pow ----

// Integer exponents exactly, for the exact integer power; Uint64 values
// beyond the Int64 range keep their parity, which is all that matters for
// bases of magnitude at most 1 (every other base saturates anyway).
template <class N>
ep::EpResult<std::vector<int64_t>> exponent_as_i64(const ep::TensorView& v) {
  auto x = DOVRA_TRY(N::read(v));
  std::vector<int64_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if constexpr (std::is_same_v<typename N::Stored, uint64_t>) {
      uint64_t e = x[i];
      out[i] = e <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? static_cast<int64_t>(e)
                   : std::numeric_limits<int64_t>::max() - 1 + static_cast<int64_t>(e & 1);
    } else {
      out[i] = static_cast<int64_t>(x[i]);
    }
  }
  return out;
}

template <class N>
ep::EpResult<std::vector<double>> exponent_as_f64(const ep::TensorView& v) {
  auto x = DOVRA_TRY(N::read(v));
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<double>(N::widen(x[i]));
  return out;
}

// The exponent of an integer base when it is itself of an integer type.
ep::EpResult<std::vector<int64_t>> integer_exponent(const ep::TensorView& v) {
  std::optional<ep::EpResult<std::vector<int64_t>>> r;
  visit_integer_type(v.dtype, [&](auto num) { r.emplace(exponent_as_i64<decltype(num)>(v)); });
  if (r) return std::move(*r);
  return exponent_as_i64<Num<DataType::Uint64>>(v);
}

// The f32 power with the exponent narrowed only when that is exact.
float pow_f32(float x, double e) {
  const float e32 = static_cast<float>(e);
  if (static_cast<double>(e32) == e || std::isnan(e)) return std::pow(x, e32);
  return static_cast<float>(std::pow(static_cast<double>(x), e));
}

template <class N>
ep::EpResult<void> pow_typed(std::span<const ep::TensorView> inputs,
                             const ep::TensorViewMut& output) {
  using S = typename N::Stored;
  using A = typename N::Acc;
  if (output.dtype != N::kType)
    return support::err(ep::EpError::kernel_failed("Pow: output dtype must match base dtype"));
  std::vector<S> base = DOVRA_TRY(N::read(inputs[0]));
  const ep::TensorView& ev = inputs[1];
  std::vector<double> ef;
  std::vector<int64_t> ei;
  bool exact = false;
  if constexpr (std::is_integral_v<A>) exact = is_integer_element_type(ev.dtype);
  if (exact) ei = DOVRA_TRY(integer_exponent(ev));
  else ef = DOVRA_TRY(pow_exponent_as_f64(ev));
  const std::span<const uint64_t> out_dims = output.dims;
  std::vector<A> acc;
  DOVRA_TRY(lay_out<N>(acc, base, inputs[0].dims, out_dims));
  if constexpr (std::is_integral_v<A>) {
    if (exact) {
      DOVRA_TRY(broadcast_for_each_parallel(std::span<const int64_t>(ei), ev.dims, out_dims,
                                            [&](uint64_t p, int64_t e) {
                                              acc[p] = exact_int_pow<S>(acc[p], e);
                                            }));
    } else {
      DOVRA_TRY(broadcast_for_each_parallel(
          std::span<const double>(ef), ev.dims, out_dims, [&](uint64_t p, double e) {
            acc[p] = saturate_from_f64<S>(std::pow(static_cast<double>(acc[p]), e));
          }));
    }
  } else {
    // f64 powers stay in f64; the f32 and half powers go through pow_f32.
    DOVRA_TRY(broadcast_for_each_parallel(
        std::span<const double>(ef), ev.dims, out_dims, [&](uint64_t p, double e) {
          if constexpr (std::is_same_v<A, double>) acc[p] = std::pow(acc[p], e);
          else acc[p] = pow_f32(acc[p], e);
        }));
  }
  return N::write_acc(output, std::move(acc));
}

template <class N>
ep::EpResult<void> mod_typed(bool fmod_flag, std::span<const ep::TensorView> inputs,
                             const ep::TensorViewMut& output) {
  using A = typename N::Acc;
  return fold<N>("Mod", true, false, inputs, output,
                 [fmod_flag](A a, A b) { return remainder_of<A>(a, b, fmod_flag); });
}

}  // namespace

bool is_integer_element_type(DataType t) {
  return visit_integer_type(t, [](auto) {});
}

bool is_float_element_type(DataType t) {
  return visit_float_type(t, [](auto) {});
}

ep::EpResult<void> arithmetic_body(ArithmeticOp op, std::span<const ep::TensorView> inputs,
                                   const ep::TensorViewMut& output) {
  DOVRA_ASSERT(!inputs.empty(), "index out of bounds: the len is 0 but the index is 0");
  std::optional<ep::EpResult<void>> r;
  visit_numeric_type(inputs[0].dtype, [&](auto num) { r = fold_op<decltype(num)>(op, inputs, output); });
  if (r) return std::move(*r);
  return support::err(unsupported_element_type_error(arithmetic_op_name(op), inputs[0].dtype));
}

ep::EpResult<void> add_body(std::span<const ep::TensorView> inputs,
                            const ep::TensorViewMut& output) {
  DOVRA_ASSERT(inputs.size() >= 2, "index out of bounds: the len is 1 but the index is 1");
  std::optional<ep::EpResult<void>> r;
  visit_numeric_type(inputs[0].dtype, [&](auto num) {
    using N = decltype(num);
    r = fold<N>("Add", true, false, inputs.first(2), output,
                [](auto a, auto b) { return wrap_add(a, b); });
  });
  if (r) return std::move(*r);
  return support::err(unsupported_element_type_error("Add", inputs[0].dtype));
}

ep::EpResult<void> pow_body(std::span<const ep::TensorView> inputs,
                            const ep::TensorViewMut& output) {
  DOVRA_ASSERT(inputs.size() >= 2, "index out of bounds: the len is 1 but the index is 1");
  std::optional<ep::EpResult<void>> r;
  visit_numeric_type(inputs[0].dtype, [&](auto num) { r = pow_typed<decltype(num)>(inputs, output); });
  if (r) return std::move(*r);
  return support::err(unsupported_element_type_error("Pow", inputs[0].dtype));
}

ep::EpResult<void> mod_body(bool fmod, std::span<const ep::TensorView> inputs,
                            const ep::TensorViewMut& output) {
  DOVRA_ASSERT(inputs.size() >= 2, "index out of bounds: the len is 1 but the index is 1");
  std::optional<ep::EpResult<void>> r;
  visit_numeric_type(inputs[0].dtype,
                [&](auto num) { r = mod_typed<decltype(num)>(fmod, inputs.first(2), output); });
  if (r) return std::move(*r);
  return support::err(unsupported_element_type_error("Mod", inputs[0].dtype));
}

ep::EpResult<std::vector<double>> pow_exponent_as_f64(const ep::TensorView& exponent) {
  std::optional<ep::EpResult<std::vector<double>>> r;
  visit_numeric_type(exponent.dtype,
                [&](auto num) { r = exponent_as_f64<decltype(num)>(exponent); });
  if (r) return std::move(*r);
  return support::err(ep::EpError::kernel_failed(
      fmt::format("Pow: unsupported exponent dtype {}", ir::data_type_name(exponent.dtype))));
}

template <class T>
T exact_int_pow(T base, int64_t exponent) {
  constexpr T kMax = std::numeric_limits<T>::max();
  constexpr T kMin = std::numeric_limits<T>::min();
  if (exponent < 0) {
    if (base == 1) return 1;
    if constexpr (std::is_signed_v<T>)
      if (base == -1) return (exponent & 1) ? T(-1) : T(1);
    return base == 0 ? kMax : T(0);
  }
  // |base| ** exponent, held exactly until it passes 2^64 (then saturated).
  using U128 = unsigned __int128;
  constexpr U128 kLimit = U128(1) << 64;
  auto mul = [&](U128 x, U128 y) -> U128 {
    if (x != 0 && y > kLimit / x) return kLimit + 1;
    return x * y;
  };
  bool negative = false;
  if constexpr (std::is_signed_v<T>) negative = base < 0 && (exponent & 1);
  U128 m = 0;
  if constexpr (std::is_signed_v<T>)
    m = base < 0 ? U128(uint64_t(0) - uint64_t(static_cast<int64_t>(base)))
                 : U128(static_cast<uint64_t>(base));
  else
    m = U128(static_cast<uint64_t>(base));
  U128 r = 1;
  for (uint64_t e = static_cast<uint64_t>(exponent); e != 0; e >>= 1) {
    if (e & 1) r = mul(r, m);
    if (e > 1) m = mul(m, m);
  }
  if (negative) {
    const U128 min_magnitude = U128(uint64_t(0) - uint64_t(static_cast<int64_t>(kMin)));
    if (r >= min_magnitude) return kMin;
    return static_cast<T>(-static_cast<int64_t>(static_cast<uint64_t>(r)));
  }
  if (r > U128(static_cast<uint64_t>(kMax))) return kMax;
  return static_cast<T>(static_cast<uint64_t>(r));
}

template <class T>
T saturate_from_f64(double v) {
  if (std::isnan(v)) return 0;
  constexpr T kMax = std::numeric_limits<T>::max();
  constexpr T kMin = std::numeric_limits<T>::min();
  // 2^(bits of the magnitude): the first value above kMax, exact in f64.
  const double above_max = std::ldexp(1.0, std::numeric_limits<T>::digits);
  if (v >= above_max) return kMax;
  if (v <= static_cast<double>(kMin)) return kMin;
  return static_cast<T>(v);
}

#define DOVRA_INT_POW(T)                                   \
  template T exact_int_pow<T>(T base, int64_t exponent); \
  template T saturate_from_f64<T>(double v);
DOVRA_INT_POW(int8_t)
DOVRA_INT_POW(uint8_t)
DOVRA_INT_POW(int16_t)
DOVRA_INT_POW(uint16_t)
DOVRA_INT_POW(int32_t)
DOVRA_INT_POW(uint32_t)
DOVRA_INT_POW(int64_t)
DOVRA_INT_POW(uint64_t)
#undef DOVRA_INT_POW

}  // namespace dovra::ep_cpu::elementwise
