// The element types the CPU kernels compute on, as traits per `DataType`:
// the storage type, the accumulator (the half types widen to f32), the typed
// read and write of a whole view, and one visitor that turns a run-time type
// into its traits.
//
// Half-precision and bfloat16 elements are stored as their 16-bit patterns;
// Uint8 as its bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {

// Float32, Float16 and BFloat16: the types the attention and fused
// normalization kernels compute in.
inline bool is_half_or_single(ir::DataType t) {
  return t == ir::DataType::Float32 || t == ir::DataType::Float16 || t == ir::DataType::BFloat16;
}

// Int8 and Uint8: the quantized element types of the byte kernels.
inline bool is_byte_type(ir::DataType t) { return t == ir::DataType::Uint8 || t == ir::DataType::Int8; }

template <ir::DataType D>
struct ElementType;

// WIDEN and NARROW_ONE spell the accumulator conversions of the half types
// for one element, WIDEN_ALL and NARROW for a whole vector.
#define DOVRA_ELEMENT_TYPE(D, S, A, READ, WRITE, WIDEN, NARROW_ONE, WIDEN_ALL, NARROW)       \
  template <>                                                                               \
  struct ElementType<ir::DataType::D> {                                                     \
    static constexpr ir::DataType kType = ir::DataType::D;                                  \
    using Stored = S;                                                                       \
    using Acc = A;                                                                          \
    static A widen(S x) { return WIDEN(x); }                                                \
    static S narrow(A x) { return NARROW_ONE(x); }                                          \
    static std::vector<A> widen_all(std::vector<S> x) { return WIDEN_ALL(x); }              \
    static ep::EpResult<std::vector<S>> read(const ep::TensorView& v) { return READ(v); }   \
    static ep::EpResult<void> write(const ep::TensorViewMut& o, std::span<const S> values) { \
      return WRITE(o, values);                                                              \
    }                                                                                       \
    /* Accumulators back to the stored type (the half types narrow once). */                \
    static ep::EpResult<void> write_acc(const ep::TensorViewMut& o, std::vector<A> acc) {   \
      return WRITE(o, NARROW(std::move(acc)));                                              \
    }                                                                                       \
  };

inline ep::EpResult<std::vector<uint8_t>> expect_u8_view(const ep::TensorView& v) {
  return expect_byte_view(v, ir::DataType::Uint8);
}

#define DOVRA_SAME(x) (x)
// A type that accumulates in itself.
#define DOVRA_PLAIN_ELEMENT_TYPE(D, S, READ, WRITE) \
  DOVRA_ELEMENT_TYPE(D, S, S, READ, WRITE, DOVRA_SAME, DOVRA_SAME, DOVRA_SAME, DOVRA_SAME)
DOVRA_PLAIN_ELEMENT_TYPE(Float32, float, expect_f32_view, expect_f32_output)
DOVRA_PLAIN_ELEMENT_TYPE(Float64, double, expect_f64_view, expect_f64_output)
DOVRA_ELEMENT_TYPE(Float16, uint16_t, float, expect_f16_view, expect_f16_output, f16_to_f32_value,
                   f32_to_f16_value, f16_vec_to_f32, f32_vec_to_f16)
DOVRA_ELEMENT_TYPE(BFloat16, uint16_t, float, expect_bf16_view, expect_bf16_output,
                   bf16_to_f32_value, f32_to_bf16_value, bf16_vec_to_f32, f32_vec_to_bf16)
DOVRA_PLAIN_ELEMENT_TYPE(Int8, int8_t, expect_i8_view, expect_i8_output)
DOVRA_PLAIN_ELEMENT_TYPE(Uint8, uint8_t, expect_u8_view, expect_u8_output)
DOVRA_PLAIN_ELEMENT_TYPE(Int16, int16_t, expect_i16_view, expect_i16_output)
DOVRA_PLAIN_ELEMENT_TYPE(Uint16, uint16_t, expect_u16_view, expect_u16_output)
DOVRA_PLAIN_ELEMENT_TYPE(Int32, int32_t, expect_i32_view, expect_i32_output)
DOVRA_PLAIN_ELEMENT_TYPE(Uint32, uint32_t, expect_u32_view, expect_u32_output)
DOVRA_PLAIN_ELEMENT_TYPE(Int64, int64_t, expect_i64_view, expect_i64_output)
DOVRA_PLAIN_ELEMENT_TYPE(Uint64, uint64_t, expect_u64_view, expect_u64_output)
#undef DOVRA_PLAIN_ELEMENT_TYPE
#undef DOVRA_SAME
#undef DOVRA_ELEMENT_TYPE

// An operand that must have the element type E, read as E's accumulators
// (the half types widen); `op` names the operator in the mixed-type message.
template <class E>
ep::EpResult<std::vector<typename E::Acc>> expect_operand(std::string_view op,
                                                          const ep::TensorView& view) {
  DOVRA_TRY(require_operand_type(op, view, E::kType));
  return E::widen_all(DOVRA_TRY(E::read(view)));
}

// Calls f(ElementType<D>{}) when `dtype` is one of `Types`; answers whether
// it was.
template <ir::DataType... Types, class F>
bool visit_element_type(ir::DataType dtype, F&& f) {
  return ((dtype == Types ? (f(ElementType<Types>{}), true) : false) || ...);
}

// The visitor over the twelve numeric types.
template <class F>
bool visit_numeric_type(ir::DataType dtype, F&& f) {
  using DT = ir::DataType;
  return visit_element_type<DT::Float32, DT::Float64, DT::Float16, DT::BFloat16, DT::Int8,
                            DT::Uint8, DT::Int16, DT::Uint16, DT::Int32, DT::Uint32, DT::Int64,
                            DT::Uint64>(dtype, f);
}

// The visitor over the four floating-point types.
template <class F>
bool visit_float_type(ir::DataType dtype, F&& f) {
  using DT = ir::DataType;
  return visit_element_type<DT::Float32, DT::Float64, DT::Float16, DT::BFloat16>(dtype, f);
}

// The visitor over the eight integer types.
template <class F>
bool visit_integer_type(ir::DataType dtype, F&& f) {
  using DT = ir::DataType;
  return visit_element_type<DT::Uint8, DT::Int8, DT::Uint16, DT::Int16, DT::Int32, DT::Int64,
                            DT::Uint32, DT::Uint64>(dtype, f);
}

// The visitor over the four unsigned integer types.
template <class F>
bool visit_unsigned_type(ir::DataType dtype, F&& f) {
  using DT = ir::DataType;
  return visit_element_type<DT::Uint8, DT::Uint16, DT::Uint32, DT::Uint64>(dtype, f);
}

}  // namespace dovra::ep_cpu
