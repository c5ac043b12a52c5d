// BatchNormalization, InstanceNormalization and GroupNormalization: checks
// in a fixed order (arity, element type, rank, output shape, parameters),
// then one typed pass over X.
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/ops/channel_norm.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/kernels/channel_norm/channel_norm.hpp"
#include "dovra-ep-cpu/ops/channel_norm_io.hpp"

namespace dovra::ep_cpu {
namespace {

using namespace channel_norm_detail;

float epsilon_attribute(const ir::Node& node) {
  if (const ir::AttributeValue* v = node.attribute("epsilon"))
    if (const float* f = v->as_float()) return *f;
  return kDefaultNormEpsilon;
}

uint64_t spatial_of(const ep::TensorView& x) {
  uint64_t s = 1;
  for (size_t i = 2; i < x.dims.size(); ++i) s *= x.dims[i];
  return s;
}

// The common beginning: the element type is known good, then rank and
// output shape.
ep::EpResult<void> check_rank_and_output(std::string_view op, const ep::TensorView& x,
                                         const ep::TensorViewMut& out, size_t min_rank,
                                         std::string_view rank_text) {
  if (x.dims.size() < min_rank) return support::err(kernel_failed(fmt::format("{}: {}", op, rank_text)));
  return check_output_shape(op, out, x);
}

// The beginning InstanceNormalization and GroupNormalization share: three
// inputs, a float X of rank at least 3, an output of X's shape.
ep::EpResult<void> check_planar_start(std::string_view op, std::span<const ep::TensorView> inputs,
                                      std::span<ep::TensorViewMut> outputs) {
  DOVRA_TRY(check_arity(op, inputs.size(), 3, 3, outputs.size(), 1));
  const ep::TensorView& x = inputs[0];
  if (!is_norm_type(x.dtype)) return support::err(unsupported_element_type_error(op, x.dtype));
  return check_rank_and_output(op, x, outputs[0], 3, "X must have rank at least 3 (N,C,spatial...)");
}

}  // namespace

ep::EpResult<std::unique_ptr<ep::Kernel>> BatchNormalizationKernel::create(const ir::Node& node) {
  if (const ir::AttributeValue* v = node.attribute("training_mode"))
    if (const int64_t* i = v->as_int(); i != nullptr && *i != 0)
      return support::err(kernel_failed(
          "BatchNormalization: training_mode=1 is unsupported by the inference-only CPU EP"));
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<BatchNormalizationKernel>(epsilon_attribute(node)));
}

ep::EpResult<void> BatchNormalizationKernel::execute(std::span<const ep::TensorView> inputs,
                                                     std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view op = "BatchNormalization";
  DOVRA_TRY(check_arity(op, inputs.size(), 5, 5, outputs.size(), 1));
  if (outputs.size() > 1)
    return support::err(kernel_failed(fmt::format(
        "BatchNormalization: inference mode produces exactly 1 output, got {}", outputs.size())));
  const ep::TensorView& x = inputs[0];
  if (!is_norm_type(x.dtype)) return support::err(unsupported_element_type_error(op, x.dtype));
  DOVRA_TRY(check_rank_and_output(op, x, outputs[0], 2, "X must have rank at least 2 (N,C,...)"));
  return dispatch_float(op, x.dtype, [&](auto io) -> ep::EpResult<void> {
    using T = WorkingType<decltype(io)>;
    const uint64_t c = x.dims[1];
    std::vector<T> scale = DOVRA_TRY(io.read(op, inputs[1]));
    std::vector<T> bias = DOVRA_TRY(io.read(op, inputs[2]));
    std::vector<T> mean = DOVRA_TRY(io.read(op, inputs[3]));
    std::vector<T> var = DOVRA_TRY(io.read(op, inputs[4]));
    const char* labels[] = {"scale", "B", "input_mean", "input_var"};
    for (size_t i = 0; i < 4; ++i) DOVRA_TRY(check_vector_shape(op, labels[i], inputs[i + 1].dims, c));
    const uint64_t s = spatial_of(x);
    if (c == 0 || s == 0)
      return support::err(kernel_failed("BatchNormalization: channel and spatial dimensions must be non-empty"));
    std::vector<T> values = DOVRA_TRY(io.read(op, x));
    batch_norm_apply<T>(values, c, s, mean, var, scale, bias, static_cast<T>(epsilon_), values);
    return io.write(outputs[0], std::move(values));
  });
}

ep::EpResult<void> InstanceNormalizationKernel::execute(
    std::span<const ep::TensorView> inputs, std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view op = "InstanceNormalization";
  DOVRA_TRY(check_planar_start(op, inputs, outputs));
  const ep::TensorView& x = inputs[0];
  const uint64_t c = x.dims[1], s = spatial_of(x);
  if (c == 0 || s == 0)
    return support::err(
        kernel_failed("InstanceNormalization: channel and spatial dimensions must be non-empty"));
  return dispatch_float(op, x.dtype, [&](auto io) -> ep::EpResult<void> {
    using T = WorkingType<decltype(io)>;
    std::vector<T> scale = DOVRA_TRY(io.read(op, inputs[1]));
    std::vector<T> bias = DOVRA_TRY(io.read(op, inputs[2]));
    DOVRA_TRY(check_vector_shape(op, "scale", inputs[1].dims, c));
    DOVRA_TRY(check_vector_shape(op, "B", inputs[2].dims, c));
    std::vector<T> values = DOVRA_TRY(io.read(op, x));
    group_norm_apply<T>(values, c, 1, s, true, scale, bias, static_cast<T>(epsilon_), values);
    return io.write(outputs[0], std::move(values));
  });
}

ep::EpResult<std::unique_ptr<ep::Kernel>> GroupNormalizationKernel::create(
    const ir::Node& node, uint64_t since_version) {
  const bool per_channel = since_version >= 21;
  if (per_channel)
    if (const ir::AttributeValue* v = node.attribute("stash_type"))
      if (const int64_t* i = v->as_int(); i != nullptr && *i != 1)
        return support::err(kernel_failed(fmt::format(
            "GroupNormalization: stash_type {} unsupported (only 1 = float)", *i)));
  const ir::AttributeValue* g = node.attribute("num_groups");
  const int64_t* groups = g != nullptr ? g->as_int() : nullptr;
  if (groups == nullptr)
    return support::err(kernel_failed("GroupNormalization: required num_groups attribute is missing"));
  if (*groups <= 0)
    return support::err(
        kernel_failed(fmt::format("GroupNormalization: num_groups must be positive, got {}", *groups)));
  return std::unique_ptr<ep::Kernel>(std::make_unique<GroupNormalizationKernel>(
      *groups, epsilon_attribute(node), per_channel));
}

ep::EpResult<void> GroupNormalizationKernel::execute(std::span<const ep::TensorView> inputs,
                                                     std::span<ep::TensorViewMut> outputs) const {
  constexpr std::string_view op = "GroupNormalization";
  DOVRA_TRY(check_planar_start(op, inputs, outputs));
  const ep::TensorView& x = inputs[0];
  const uint64_t c = x.dims[1], s = spatial_of(x);
  const auto groups = static_cast<uint64_t>(num_groups_);
  if (c == 0 || c % groups != 0)
    return support::err(kernel_failed(fmt::format(
        "GroupNormalization: channel count {} must be non-zero and divisible by num_groups {}", c,
        num_groups_)));
  if (s == 0) return support::err(kernel_failed("GroupNormalization: spatial dimensions must be non-empty"));
  const uint64_t params = per_channel_ ? c : groups;
  return dispatch_float(op, x.dtype, [&](auto io) -> ep::EpResult<void> {
    using T = WorkingType<decltype(io)>;
    std::vector<T> scale = DOVRA_TRY(io.read(op, inputs[1]));
    std::vector<T> bias = DOVRA_TRY(io.read(op, inputs[2]));
    DOVRA_TRY(check_vector_shape(op, "scale", inputs[1].dims, params));
    DOVRA_TRY(check_vector_shape(op, "bias", inputs[2].dims, params));
    std::vector<T> values = DOVRA_TRY(io.read(op, x));
    group_norm_apply<T>(values, groups, c / groups, s, per_channel_, scale, bias,
                        static_cast<T>(epsilon_), values);
    return io.write(outputs[0], std::move(values));
  });
}

}  // namespace dovra::ep_cpu
