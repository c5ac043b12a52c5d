// The typed reader and writer of each numeric element type, picked at
// compile time by the comparison, logical and bitwise bodies.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {

template <ir::DataType DT>
struct TypedIo;

#define DOVRA_TYPED_IO(DT, C, READ, WRITE)                                                   \
  template <>                                                                                \
  struct TypedIo<ir::DataType::DT> {                                                         \
    using T = C;                                                                             \
    static ep::EpResult<std::vector<C>> read(const ep::TensorView& v) { return READ(v); }    \
    static ep::EpResult<void> write(const ep::TensorViewMut& o, std::span<const C> values) { \
      return WRITE(o, values);                                                               \
    }                                                                                        \
  };

inline ep::EpResult<std::vector<uint8_t>> expect_u8_view(const ep::TensorView& v) {
  return expect_byte_view(v, ir::DataType::Uint8);
}

DOVRA_TYPED_IO(Float32, float, expect_f32_view, expect_f32_output)
DOVRA_TYPED_IO(Float64, double, expect_f64_view, expect_f64_output)
DOVRA_TYPED_IO(Float16, uint16_t, expect_f16_view, expect_f16_output)
DOVRA_TYPED_IO(BFloat16, uint16_t, expect_bf16_view, expect_bf16_output)
DOVRA_TYPED_IO(Int8, int8_t, expect_i8_view, expect_i8_output)
DOVRA_TYPED_IO(Uint8, uint8_t, expect_u8_view, expect_u8_output)
DOVRA_TYPED_IO(Int16, int16_t, expect_i16_view, expect_i16_output)
DOVRA_TYPED_IO(Uint16, uint16_t, expect_u16_view, expect_u16_output)
DOVRA_TYPED_IO(Int32, int32_t, expect_i32_view, expect_i32_output)
DOVRA_TYPED_IO(Uint32, uint32_t, expect_u32_view, expect_u32_output)
DOVRA_TYPED_IO(Int64, int64_t, expect_i64_view, expect_i64_output)
DOVRA_TYPED_IO(Uint64, uint64_t, expect_u64_view, expect_u64_output)
#undef DOVRA_TYPED_IO

// Calls f(std::integral_constant<DataType, DT>) when `dtype` is one of
// `Types`; answers whether it was.
template <ir::DataType... Types, class F>
bool visit_type_among(ir::DataType dtype, F&& f) {
  return ((dtype == Types ? (f(std::integral_constant<ir::DataType, Types>{}), true) : false) ||
          ...);
}

// The same over the twelve numeric types.
template <class F>
bool visit_numeric_type(ir::DataType dtype, F&& f) {
  using DT = ir::DataType;
  return visit_type_among<DT::Float32, DT::Float64, DT::Float16, DT::BFloat16, DT::Int8, DT::Uint8,
                          DT::Int16, DT::Uint16, DT::Int32, DT::Uint32, DT::Int64, DT::Uint64>(
      dtype, f);
}

}  // namespace dovra::ep_cpu
