#include "dovra-ep-cpu/kernels/constant/constant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/factory_attributes.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using ir::DataType;

class ConstantKernel final : public CpuKernel<StridedInputs::None> {
 public:
  explicit ConstantKernel(std::optional<std::vector<uint8_t>> value) : value_(std::move(value)) {}
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Constant", in.size(), 0, 0, out.size(), 1));
    if (!value_) return support::err(kernel_failed(std::string(kConstantWithoutPayload)));
    return write_output_bytes(out[0], *value_);
  }

 private:
  std::optional<std::vector<uint8_t>> value_;
};

class ConstantOfShapeKernel final : public CpuKernel<StridedInputs::None> {
 public:
  ConstantOfShapeKernel(DataType dtype, std::vector<uint8_t> value)
      : dtype_(dtype), value_(std::move(value)) {}
  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("ConstantOfShape", in.size(), 1, 1, out.size(), 1));
    const ep::TensorView& shape = in[0];
    if (shape.dims.size() > 1)
      return support::err(kernel_failed(fmt::format(
          "ConstantOfShape: WHAT: shape input has rank {} (shape {}). WHY: the shape input must "
          "be a 1-D int64 tensor. HOW: provide a rank-1 int64 shape tensor.",
          shape.dims.size(), dims_text(shape.dims))));
    std::vector<int64_t> d = DOVRA_TRY(read_index_input_i64(shape));
    std::vector<uint64_t> dims;
    for (int64_t v : d) {
      if (v < 0)
        return support::err(kernel_failed(fmt::format(
            "ConstantOfShape: WHAT: shape entry {} is negative. WHY: output dimensions must be "
            "non-negative. HOW: supply a shape tensor with non-negative dimensions.",
            v)));
      dims.push_back(static_cast<uint64_t>(v));
    }
    const ep::TensorViewMut& y = out[0];
    std::string_view t = ir::data_type_name(dtype_);
    if (y.dtype != dtype_)
      return support::err(kernel_failed(fmt::format(
          "ConstantOfShape: WHAT: output dtype {} differs from `value` dtype {}. WHY: the output "
          "element type is dictated by the `value` attribute. HOW: allocate the output with "
          "dtype {}.",
          ir::data_type_name(y.dtype), t, t)));
    if (!std::equal(y.dims.begin(), y.dims.end(), dims.begin(), dims.end()))
      return support::err(kernel_failed(fmt::format(
          "ConstantOfShape: WHAT: executor supplied output shape {}, but the shape input "
          "requires {}. WHY: the output must match the runtime shape tensor. HOW: allocate the "
          "output with shape {}.",
          dims_text(y.dims), dims_text(dims), dims_text(dims))));
    uint64_t w = value_.size();
    uint64_t n = DOVRA_TRY(guarded_shape_product(dims, "ConstantOfShape", "output element count"));
    OutputBytes dst = DOVRA_TRY(OutputBytes::open(y, n * w, nullptr, 0));
    fill(dst.data(), n, w);
    return dst.finish();
  }

 private:
  // n copies of the value: one, then doubling copies of what is filled.
  void fill(std::byte* p, uint64_t n, uint64_t w) const {
    uint64_t total = n * w;
    if (total == 0) return;
    if (std::all_of(value_.begin(), value_.end(), [](uint8_t b) { return b == 0; })) {
      std::memset(p, 0, total);
      return;
    }
    std::memcpy(p, value_.data(), w);
    for (uint64_t done = w; done < total;) {
      uint64_t len = std::min(done, total - done);
      std::memcpy(p + done, p, len);
      done += len;
    }
  }

  DataType dtype_;
  std::vector<uint8_t> value_;
};

}  // namespace

EpResult<std::unique_ptr<ep::Kernel>> create_constant_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(ConstantKernel(constant_payload(node)));
}

EpResult<std::unique_ptr<ep::Kernel>> create_constant_of_shape_kernel(const ir::Node& node,
                                                                      InputShapes) {
  const ir::AttributeValue* a = node.attribute("value");
  if (a == nullptr || a->as_tensor() == nullptr)
    return box_kernel(ConstantOfShapeKernel(DataType::Float32, std::vector<uint8_t>(4, 0)));
  const ir::TensorData& t = *a->as_tensor();
  uint64_t w = DOVRA_TRY(fixed_element_width(t.dtype));
  if (t.data.size() < w)
    return support::err(kernel_failed(fmt::format(
        "ConstantOfShape: WHAT: `value` tensor holds {} bytes but dtype {} needs {}. WHY: `value` "
        "must carry exactly one element. HOW: provide a one-element `value` tensor.",
        t.data.size(), ir::data_type_name(t.dtype), w)));
  return box_kernel(
      ConstantOfShapeKernel(t.dtype, std::vector<uint8_t>(t.data.data(), t.data.data() + w)));
}

}  // namespace dovra::ep_cpu
