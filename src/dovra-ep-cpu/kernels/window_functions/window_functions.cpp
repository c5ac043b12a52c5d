// Window coefficients. Every product and sum rounds on its own; the f32
// formulas use f32 sine and cosine and f32 constants, the f64 ones f64.
#include "dovra-ep-cpu/kernels/window_functions/window_functions.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;
using ep::EpResult;
using support::err;

constexpr uint8_t kUnsupportedDatatype = 255;

template <class F>
std::vector<F> window_values(WindowKind kind, uint64_t n, bool periodic) {
  constexpr F pi = static_cast<F>(3.141592653589793), two_pi = static_cast<F>(6.283185307179586),
              four_pi = static_cast<F>(12.566370614359172);
  const F d = static_cast<F>(periodic ? n : n - 1);
  std::vector<F> v(n);
  for (uint64_t i = 0; i < n; ++i) {
    const F x = static_cast<F>(i);
    switch (kind) {
      case WindowKind::Hann: {
        const F s = std::sin((x * pi) / d);
        v[i] = s * s;
        break;
      }
      case WindowKind::Hamming:
        v[i] = std::cos(((x * pi) * F(2)) / d) * -(F(21) / F(46)) + F(25) / F(46);
        break;
      case WindowKind::Blackman:
        v[i] = (std::cos((x * four_pi) / d) * F(0.08) + std::cos((x * two_pi) / d) * F(-0.5)) + F(0.42);
        break;
    }
  }
  return v;
}

// Truncation toward zero, saturating at I's bounds; NaN gives 0.
template <class I, class F>
I saturate(F v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

std::string_view operator_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::Hann: return "HannWindow";
    case WindowKind::Hamming: return "HammingWindow";
    case WindowKind::Blackman: return "BlackmanWindow";
  }
  return "HannWindow";
}

class WindowKernel final : public CpuKernel<StridedInputs::All> {
 public:
  WindowKernel(bool periodic, WindowKind kind, uint8_t output_datatype)
      : periodic_(periodic), kind_(kind), output_datatype_(output_datatype) {}

  EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    const std::string_view op = operator_name(kind_);
    DOVRA_TRY(check_arity(op, in.size(), 1, 1, out.size(), 1));
    if (!in[0].dims.empty()) return err(kernel_failed("{}: size input must be a scalar", op));
    const std::vector<int64_t> size = DOVRA_TRY(read_index_input_i64(in[0]));
    const int64_t n = size.empty() ? 0 : size[0];
    if (n < 0) return err(kernel_failed("{}: size must be non-negative", op));
    const ep::TensorViewMut& o = out[0];
    if (o.dims.size() != 1 || o.dims[0] != static_cast<uint64_t>(n))
      return err(kernel_failed("{}: output shape must be [{}]", op, n));
    if (output_datatype_ == kUnsupportedDatatype) return err(kernel_failed("{}: unsupported output_datatype attribute", op));
    const DT wanted = static_cast<DT>(output_datatype_);
    if (o.dtype != wanted)
      return err(kernel_failed("{}: output dtype {} does not match output_datatype {}", op, ir::data_type_name(o.dtype),
                               ir::data_type_name(wanted)));
    const uint64_t count = static_cast<uint64_t>(n);
    EpResult<void> written = err(unsupported_element_type_error(op, wanted));
    visit_numeric_type(wanted, [&](auto e) {
      using E = decltype(e);
      using S = typename E::Stored;
      if constexpr (E::kType == DT::Float64) {
        written = E::write(o, window_values_f64(kind_, count, periodic_));
      } else {
        const std::vector<float> f = window_values_f32(kind_, count, periodic_);
        if constexpr (E::kType == DT::Float32) {
          written = E::write(o, f);
        } else {
          std::vector<S> v(count);
          for (uint64_t i = 0; i < count; ++i) {
            if constexpr (std::is_same_v<typename E::Acc, float> && !std::is_same_v<S, float>) v[i] = E::narrow(f[i]);
            else v[i] = saturate<S>(f[i]);
          }
          written = E::write(o, v);
        }
      }
    });
    return written;
  }

 private:
  bool periodic_;
  WindowKind kind_;
  uint8_t output_datatype_;
};

CreateResult create_window(const ir::Node& node, WindowKind kind) {
  const int64_t* periodic = lenient_int_attribute(node, "periodic");
  const int64_t* datatype = lenient_int_attribute(node, "output_datatype");
  uint8_t code = 1;
  if (datatype != nullptr) {
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(*datatype));
    code = low >= 1 && low <= 26 ? static_cast<uint8_t>(low) : kUnsupportedDatatype;
  }
  return box_kernel(WindowKernel(periodic == nullptr || *periodic != 0, kind, code));
}

}  // namespace

std::vector<float> window_values_f32(WindowKind kind, uint64_t n, bool periodic) {
  return window_values<float>(kind, n, periodic);
}
std::vector<double> window_values_f64(WindowKind kind, uint64_t n, bool periodic) {
  return window_values<double>(kind, n, periodic);
}

CreateResult create_hann_window_kernel(const ir::Node& node, InputShapes) { return create_window(node, WindowKind::Hann); }
CreateResult create_hamming_window_kernel(const ir::Node& node, InputShapes) {
  return create_window(node, WindowKind::Hamming);
}
CreateResult create_blackman_window_kernel(const ir::Node& node, InputShapes) {
  return create_window(node, WindowKind::Blackman);
}

}  // namespace dovra::ep_cpu
