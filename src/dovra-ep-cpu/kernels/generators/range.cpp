// Range: start, start + delta, ... strictly before limit. Counts are exact
// for integers (128-bit) and computed in f32 for floating types; every
// element is computed from its index, so no rounding error accumulates.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/generators/generators.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

EpResult<uint64_t> range_count_integer(int64_t start, int64_t limit, int64_t delta) {
  __int128 s = start, l = limit, d = delta, n = 0;
  if (s < l && d > 0) n = (l - s + d - 1) / d;
  else if (s > l && d < 0) n = (s - l + (-d) - 1) / (-d);
  if (n > static_cast<__int128>(UINT64_MAX))
    return err(kernel_failed("Range: element count exceeds addressable memory"));
  return static_cast<uint64_t>(n);
}

EpResult<uint64_t> range_count_float(float start, float limit, float delta) {
  float c = std::ceil((limit - start) / delta);
  if (std::isnan(c) || c < 0.0f) c = 0.0f;
  if (std::isinf(c) || c >= 18446744073709551616.0f)
    return err(kernel_failed("Range: element count exceeds addressable memory"));
  return static_cast<uint64_t>(c);
}

template <class E>
EpResult<std::vector<E>> reserve_range_output(uint64_t n, uint64_t width) {
  uint64_t b = 0;
  if (__builtin_mul_overflow(n, width, &b))
    return err(kernel_failed(fmt::format(
        "Range output too large: {} elements (overflow bytes) exceeds addressable limit", n)));
  if (b > static_cast<uint64_t>(INT64_MAX))
    return err(kernel_failed(fmt::format(
        "Range output too large: {} elements ({} bytes) exceeds addressable limit", n, b)));
  std::vector<E> v;
  if (n == 0) return v;
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    return err(kernel_failed(fmt::format(
        "Range output too large: failed to allocate {} elements ({} bytes)", n, b)));
  } catch (const std::length_error&) {
    return err(kernel_failed(fmt::format(
        "Range output too large: failed to allocate {} elements ({} bytes)", n, b)));
  }
  return v;
}

class RangeKernel final : public CpuKernel<> {
 public:

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Range", in.size(), 3, 3, out.size(), 1));
    for (size_t i = 0; i < 3; ++i)
      if (!in[i].dims.empty()) return err(kernel_failed("Range: inputs must be scalars"));
    DT t = in[0].dtype;
    if (in[1].dtype != t || in[2].dtype != t || out[0].dtype != t)
      return err(kernel_failed("Range: input and output dtypes must match"));
    std::optional<EpResult<void>> res;
    visit_element_type<DT::Float32, DT::Float16, DT::BFloat16, DT::Int32, DT::Int64>(t, [&](auto e) {
      // The float types count and step in f32, the integer ones in 64 bits.
      if constexpr (std::is_floating_point_v<typename decltype(e)::Acc>)
        res.emplace(run_float(in, out[0]));
      else
        res.emplace(run_int(in, out[0]));
    });
    if (res) return std::move(*res);
    return err(kernel_failed(fmt::format("Range: unsupported dtype {}", ir::data_type_name(t))));
  }

 private:
  static EpResult<float> scalar_f32(const ep::TensorView& v) {
    F32Input x = DOVRA_TRY(kernel_input_as_f32("Range", v));
    return x.values()[0];
  }

  static EpResult<void> run_float(std::span<const ep::TensorView> in, const ep::TensorViewMut& y) {
    float start = DOVRA_TRY(scalar_f32(in[0]));
    float limit = DOVRA_TRY(scalar_f32(in[1]));
    float delta = DOVRA_TRY(scalar_f32(in[2]));
    if (delta == 0.0f) return err(kernel_failed("Range: delta must not be zero"));
    uint64_t n = DOVRA_TRY(range_count_float(start, limit, delta));
    std::vector<float> v = DOVRA_TRY(reserve_range_output<float>(n, 4));
    v.resize(n);
    // Two separate roundings (product, then sum); -ffp-contract=off keeps
    // them unfused.
    for (uint64_t i = 0; i < n; ++i) {
      float p = static_cast<float>(i) * delta;
      v[i] = start + p;
    }
    if (y.dtype == DT::Float32) return write_f32_output(y, v);
    return write_output_from_f32("Range", y, v);
  }

  static EpResult<void> run_int(std::span<const ep::TensorView> in, const ep::TensorViewMut& y) {
    int64_t s[3];
    for (size_t i = 0; i < 3; ++i) {
      std::vector<int64_t> v = DOVRA_TRY(read_index_input_i64(in[i]));
      s[i] = v.at(0);
    }
    if (s[2] == 0) return err(kernel_failed("Range: delta must not be zero"));
    uint64_t n = DOVRA_TRY(range_count_integer(s[0], s[1], s[2]));
    bool i32 = y.dtype == DT::Int32;
    uint64_t width = i32 ? 4 : 8;
    __int128 lo = i32 ? INT32_MIN : INT64_MIN, hi = i32 ? INT32_MAX : INT64_MAX;
    std::vector<uint8_t> bytes;
    {
      std::vector<int64_t> v = DOVRA_TRY(reserve_range_output<int64_t>(n, width));
      v.resize(n);
      for (uint64_t i = 0; i < n; ++i) {
        __int128 e = static_cast<__int128>(s[0]) + static_cast<__int128>(i) * s[2];
        if (e < lo || e > hi) return err(kernel_failed("Range: value overflow"));
        v[i] = static_cast<int64_t>(e);
      }
      bytes.resize(n * width);
      for (uint64_t i = 0; i < n; ++i) {
        if (i32) {
          auto e = static_cast<int32_t>(v[i]);
          std::memcpy(bytes.data() + i * 4, &e, 4);
        } else {
          std::memcpy(bytes.data() + i * 8, &v[i], 8);
        }
      }
    }
    return write_output_bytes(y, bytes);
  }
};

}  // namespace

CreateResult create_range_kernel(const ir::Node&, InputShapes) { return box_kernel(RangeKernel()); }

}  // namespace dovra::ep_cpu
