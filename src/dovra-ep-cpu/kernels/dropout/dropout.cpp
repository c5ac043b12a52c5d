// Dropout for inference: the data passes through unchanged and the mask is
// all true. Training with a non-zero ratio is refused, since there is no
// portable random stream to reproduce.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/element_types.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/dropout/dropout.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;
using DT = ir::DataType;

std::string ratio_text(double r) {
  if (std::isnan(r)) return "NaN";
  return fmt::format("{}", r);  // shortest round-trip form; 1.0 prints as 1
}

EpResult<double> read_ratio(const ep::TensorView& v) {
  if (!v.dims.empty())
    return err(kernel_failed(fmt::format("Dropout: ratio must be a scalar, got shape {}", dims_text(v.dims))));
  std::vector<uint8_t> b = DOVRA_TRY(read_input_bytes(v));
  std::optional<double> ratio;
  visit_float_type(v.dtype, [&](auto e) {
    using E = decltype(e);
    typename E::Stored x;
    std::memcpy(&x, b.data(), sizeof(x));
    ratio = static_cast<double>(E::widen(x));
  });
  if (ratio) return *ratio;
  return err(kernel_failed(fmt::format("Dropout: ratio must have a floating-point scalar dtype, got {}",
                                      ir::data_type_name(v.dtype))));
}

class DropoutKernel final : public CpuKernel<StridedInputs::First> {
 public:

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    if (in.empty() || in.size() > 3)
      return err(kernel_failed(fmt::format("Dropout: expected 1..=3 inputs, got {}", in.size())));
    if (out.empty() || out.size() > 2)
      return err(kernel_failed(fmt::format("Dropout: expected 1..=2 outputs, got {}", out.size())));
    const ep::TensorView& x = in[0];
    if (x.dtype == DT::String) return err(kernel_failed("Dropout: String data is not supported"));
    DOVRA_TRY(fixed_element_width(x.dtype));
    const ep::TensorViewMut& y = out[0];
    auto same = [](auto a, auto b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
    if (y.dtype != x.dtype || !same(y.dims, x.dims))
      return err(kernel_failed(fmt::format("Dropout: output must match input dtype/shape {}{}, got {}{}",
                                          ir::data_type_name(x.dtype), dims_text(x.dims),
                                          ir::data_type_name(y.dtype), dims_text(y.dims))));
    if (out.size() == 2 && (out[1].dtype != DT::Bool || !same(out[1].dims, x.dims)))
      return err(kernel_failed(fmt::format("Dropout: mask must be Bool with shape {}, got {}{}",
                                          dims_text(x.dims), ir::data_type_name(out[1].dtype),
                                          dims_text(out[1].dims))));
    double ratio = 0.5;
    if (optional_input_present(in, 1)) ratio = DOVRA_TRY(read_ratio(in[1]));
    if (!(ratio >= 0.0 && ratio < 1.0))
      return err(kernel_failed(fmt::format("Dropout: ratio must be in [0, 1), got {}", ratio_text(ratio))));
    if (optional_input_present(in, 2)) {
      const ep::TensorView& t = in[2];
      if (t.dtype != DT::Bool || !t.dims.empty())
        return err(kernel_failed(fmt::format("Dropout: training_mode must be a Bool scalar, got {}{}",
                                            ir::data_type_name(t.dtype), dims_text(t.dims))));
      std::vector<uint8_t> b = DOVRA_TRY(read_input_bytes(t));
      if (b.at(0) != 0 && ratio != 0.0)
        return err(kernel_failed(
            "Dropout: non-zero training dropout is unsupported because ONNX does not prescribe a "
            "portable RNG stream; use evaluation mode or ratio=0"));
    }
    DOVRA_TRY(copy_elements_as_bytes(x, y));
    if (out.size() == 2) {
      auto n = checked_product(x.dims);
      if (!n) return err(shape_overflow_error("Dropout", "mask element count"));
      std::vector<uint8_t> mask(*n, 1);
      return write_output_bytes(out[1], mask);
    }
    return support::ok;
  }
};

}  // namespace

CreateResult create_dropout_kernel(const ir::Node&, InputShapes) { return box_kernel(DropoutKernel()); }

}  // namespace dovra::ep_cpu
