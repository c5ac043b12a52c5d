#include "dovra-ep-cpu/kernels/unary/unary_math.hpp"

#include <bit>
#include <cmath>

#include "dovra-ep-cpu/kernels/activation/dispatch_rule.hpp"
#include "dovra-ep-cpu/kernels/activation/scalar_formulas.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

using activation::ScalarDrivers;
using UK = UnaryMathKind;

constexpr std::string_view kNames[kUnaryMathKindCount] = {
    "Abs",     "Neg",  "Reciprocal", "Exp",   "Log",   "Sign",  "Floor", "Ceil",
    "Round",   "Sin",  "Cos",        "Sigmoid", "Softplus", "Softsign", "Acos", "Acosh",
    "Asin",    "Asinh", "Atan",      "Atanh", "Cosh",  "Sinh",  "Tan"};

// Nearest integer, ties to even, by adding and subtracting 2^23 with the
// sign of x; a zero result keeps the sign of x.
template <class T>
T round_half_even(T x) {
  constexpr T kShift = sizeof(T) == 4 ? T(8388608.0) : T(4503599627370496.0);
  if (!(std::fabs(x) < kShift)) return x;
  T r = std::signbit(x) ? (x - kShift) + kShift : (x + kShift) - kShift;
  return r == T(0) ? std::copysign(T(0), x) : r;
}

// The formulas, written once for f32 (the C library's single-precision
// functions) and f64.
template <UK kind, class T>
T formula(T x) {
  if constexpr (kind == UK::Abs) return std::fabs(x);
  else if constexpr (kind == UK::Neg) return -x;
  else if constexpr (kind == UK::Reciprocal) return T(1) / x;
  else if constexpr (kind == UK::Exp) return std::exp(x);
  else if constexpr (kind == UK::Log) return std::log(x);
  else if constexpr (kind == UK::Sign)
    return std::isnan(x) ? x : x > T(0) ? T(1) : x < T(0) ? T(-1) : T(0);
  else if constexpr (kind == UK::Floor) return std::floor(x);
  else if constexpr (kind == UK::Ceil) return std::ceil(x);
  else if constexpr (kind == UK::Round) return round_half_even(x);
  else if constexpr (kind == UK::Sin) return std::sin(x);
  else if constexpr (kind == UK::Cos) return std::cos(x);
  else if constexpr (kind == UK::Sigmoid) {
    if (x >= T(0)) return T(1) / (std::exp(-x) + T(1));
    T e = std::exp(x);
    return e / (e + T(1));
  } else if constexpr (kind == UK::Softplus)
    return (x > T(0) ? x : T(0)) + std::log1p(std::exp(-std::fabs(x)));
  else if constexpr (kind == UK::Softsign) return x / (std::fabs(x) + T(1));
  else if constexpr (kind == UK::Acos) return std::acos(x);
  else if constexpr (kind == UK::Acosh) return std::acosh(x);
  else if constexpr (kind == UK::Asin) return std::asin(x);
  else if constexpr (kind == UK::Asinh) return std::asinh(x);
  else if constexpr (kind == UK::Atan) return std::atan(x);
  else if constexpr (kind == UK::Atanh) return T(0.5) * std::log1p((x + x) / (T(1) - x));
  else if constexpr (kind == UK::Cosh) return std::cosh(x);
  else if constexpr (kind == UK::Sinh) return std::sinh(x);
  else return std::tan(x);
}

using VecBody = void (*)(const float*, uint64_t, float*);

// The 8-lane body of a kind; null for the kinds that only have a formula.
template <UK kind>
constexpr VecBody vector_body() {
  using namespace activation;
  if constexpr (kind == UK::Abs) return &abs_f32_avx2;
  else if constexpr (kind == UK::Neg) return &neg_f32_avx2;
  else if constexpr (kind == UK::Reciprocal) return &reciprocal_f32_avx2;
  else if constexpr (kind == UK::Exp) return &exp_f32_avx2;
  else if constexpr (kind == UK::Log) return &log_f32_avx2;
  else if constexpr (kind == UK::Sign) return &sign_f32_avx2;
  else if constexpr (kind == UK::Floor) return &floor_f32_avx2;
  else if constexpr (kind == UK::Ceil) return &ceil_f32_avx2;
  else if constexpr (kind == UK::Round) return &round_f32_avx2;
  else if constexpr (kind == UK::Sigmoid) return &sigmoid_f32_avx2;
  else if constexpr (kind == UK::Softsign) return &softsign_f32_avx2;
  else return nullptr;
}

// Whether a kind has an 8-lane body. Asked of the kind rather than of the
// function pointer, which is not a constant expression under the sanitizers.
template <UK kind>
constexpr bool has_vector_body() {
  return kind == UK::Abs || kind == UK::Neg || kind == UK::Reciprocal || kind == UK::Exp || kind == UK::Log ||
         kind == UK::Sign || kind == UK::Floor || kind == UK::Ceil || kind == UK::Round || kind == UK::Sigmoid ||
         kind == UK::Softsign;
}

template <UK kind>
void run_kind(const float* in, uint64_t n, float* out, uint64_t m) {
  if constexpr (!has_vector_body<kind>()) {
    // One library call per element: never worth a vector body or the pool.
    activation::scalar_loop(in, n, out, m, &formula<kind, float>);
  } else {
    activation::dispatch_unary(in, n, out, m, vector_body<kind>(), &formula<kind, float>, ScalarDrivers::Yes);
  }
}

template <class F>
decltype(auto) with_kind(UnaryMathKind kind, F&& f) {
  switch (kind) {
#define DOVRA_KIND(name) \
  case UK::name: return f.template operator()<UK::name>();
    DOVRA_KIND(Abs) DOVRA_KIND(Neg) DOVRA_KIND(Reciprocal) DOVRA_KIND(Exp) DOVRA_KIND(Log)
    DOVRA_KIND(Sign) DOVRA_KIND(Floor) DOVRA_KIND(Ceil) DOVRA_KIND(Round) DOVRA_KIND(Sin)
    DOVRA_KIND(Cos) DOVRA_KIND(Sigmoid) DOVRA_KIND(Softplus) DOVRA_KIND(Softsign)
    DOVRA_KIND(Acos) DOVRA_KIND(Acosh) DOVRA_KIND(Asin) DOVRA_KIND(Asinh) DOVRA_KIND(Atan)
    DOVRA_KIND(Atanh) DOVRA_KIND(Cosh) DOVRA_KIND(Sinh) DOVRA_KIND(Tan)
#undef DOVRA_KIND
  }
  support::panic("unary math kind out of range");
}

}  // namespace

std::string_view unary_math_op_name(UnaryMathKind kind) {
  auto code = static_cast<uint8_t>(kind);
  DOVRA_ASSERT(code < kUnaryMathKindCount, "unary math kind out of range");
  return kNames[code];
}

float unary_math_scalar(UnaryMathKind kind, float x) {
  return with_kind(kind, [&]<UK k>() { return formula<k, float>(x); });
}

double unary_math_f64(UnaryMathKind kind, double x) {
  return with_kind(kind, [&]<UK k>() { return formula<k, double>(x); });
}

void unary_math_f32(const UnaryMathKind& kind, const float* in, uint64_t n, float* out,
                    uint64_t m) {
  with_kind(kind, [&]<UK k>() { run_kind<k>(in, n, out, m); });
}

}  // namespace dovra::ep_cpu
