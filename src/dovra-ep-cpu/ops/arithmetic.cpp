#include "dovra-ep-cpu/ops/arithmetic.hpp"

#include <limits>

#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/elementwise/bodies.hpp"
#include "dovra-ep-cpu/kernels/elementwise/fast_paths.hpp"

namespace dovra::ep_cpu {

using elementwise::ArithmeticOp;
using ir::DataType;

namespace {

constexpr size_t kAnyCount = std::numeric_limits<size_t>::max();

using elementwise::is_float_element_type;
using elementwise::is_integer_element_type;

bool n_ary(ArithmeticOp op) {
  return op == ArithmeticOp::Min || op == ArithmeticOp::Max || op == ArithmeticOp::Sum ||
         op == ArithmeticOp::Mean;
}

bool try_fast_paths(ArithmeticOp op, std::span<const ep::TensorView> inputs,
                    const ep::TensorViewMut& out) {
  return elementwise::same_shape_fast_path(op, inputs, out) ||
         elementwise::broadcast_fast_path(op, inputs, out);
}

std::string fmod_zero_text(DataType t) {
  return fmt::format(
      "Mod: fmod=0 requires an integer dtype, got {}; floating-point Mod requires fmod=1",
      ir::data_type_name(t));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_add(const ir::Node&, InputShapes) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<AddKernel>());
}

template <ArithmeticOp Op>
ep::EpResult<std::unique_ptr<ep::Kernel>> create_arithmetic_kernel(const ir::Node&,
                                                                   InputShapes shapes) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<ArithmeticKernel>(Op, largest_input_element_hint(shapes)));
}

ep::EpResult<std::unique_ptr<ep::Kernel>> create_mod_kernel(const ir::Node& node, InputShapes) {
  bool fmod = DOVRA_TRY(read_mod_fmod(node));
  return std::unique_ptr<ep::Kernel>(std::make_unique<ModKernel>(fmod));
}


// Which input-0 element types each operator has a body for; an unknown type
// (Undefined) is left for the kernel to judge when it runs.
template <bool kIntegers, bool kFloats>
bool served(DataType t) {
  return t == DataType::Undefined || (kIntegers && is_integer_element_type(t)) ||
         (kFloats && is_float_element_type(t));
}

template <bool kIntegers>
std::optional<std::string> admit_arithmetic(const AdmissionInput& in) {
  if (in.types.empty() || served<kIntegers, true>(in.types[0])) return std::nullopt;
  return unsupported_element_type_text(in.node.op_type, in.types[0]);
}

std::optional<std::string> admit_mod(const AdmissionInput& in) {
  auto fmod = read_mod_fmod(in.node);
  if (fmod.is_err()) return fmod.error().display();
  if (in.types.empty() || in.types[0] == DataType::Undefined) return std::nullopt;
  DataType t = in.types[0];
  if (!fmod.value()) {
    if (!is_integer_element_type(t)) return ep::EpError::kernel_failed(fmod_zero_text(t)).display();
    return std::nullopt;
  }
  if (served<true, true>(t)) return std::nullopt;
  return unsupported_element_type_text("Mod", t);
}

const FamilyRow kArithmeticRows[] = {
    {"Add", "", 1, &function_factory<create_add>, &admit_arithmetic<true>},
    {"Sub", "", 1, &function_factory<create_arithmetic_kernel<ArithmeticOp::Sub>>, &admit_arithmetic<true>},
    {"Mul", "", 1, &function_factory<create_arithmetic_kernel<ArithmeticOp::Mul>>, &admit_arithmetic<true>},
    {"Div", "", 1, &function_factory<create_arithmetic_kernel<ArithmeticOp::Div>>, &admit_arithmetic<true>},
    {"Pow", "", 1, &function_factory<create_arithmetic_kernel<ArithmeticOp::Pow>>, &admit_arithmetic<true>},
    {"Min", "", 1, &function_factory<create_arithmetic_kernel<ArithmeticOp::Min>>, &admit_arithmetic<true>},
    {"Max", "", 1, &function_factory<create_arithmetic_kernel<ArithmeticOp::Max>>, &admit_arithmetic<true>},
    {"Sum", "", 1, &function_factory<create_arithmetic_kernel<ArithmeticOp::Sum>>, &admit_arithmetic<false>},
    {"Mean", "", 1, &function_factory<create_arithmetic_kernel<ArithmeticOp::Mean>>, &admit_arithmetic<false>},
    {"Mod", "", 10, &function_factory<create_mod_kernel>, &admit_mod},
};

}  // namespace

ep::EpResult<bool> read_mod_fmod(const ir::Node& node) {
  const ir::AttributeValue* attr = node.attribute("fmod");
  if (attr == nullptr) return false;
  const int64_t* v = std::get_if<int64_t>(&attr->v);
  if (v == nullptr)
    return support::err(ep::EpError::kernel_failed("Mod: `fmod` must be an integer attribute"));
  if (*v != 0 && *v != 1)
    return support::err(
        ep::EpError::kernel_failed(fmt::format("Mod: `fmod` must be 0 or 1, got {}", *v)));
  return *v == 1;
}

ep::EpResult<void> AddKernel::execute(std::span<const ep::TensorView> inputs,
                                      std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Add", inputs.size(), 2, 2, outputs.size(), 1));
  if (try_fast_paths(ArithmeticOp::Sum, inputs, outputs[0])) return support::ok;
  return elementwise::add_body(inputs, outputs[0]);
}

ep::EpResult<void> ArithmeticKernel::execute(std::span<const ep::TensorView> inputs,
                                             std::span<ep::TensorViewMut> outputs) const {
  const std::string_view name = elementwise::arithmetic_op_name(kind_);
  DOVRA_TRY(check_arity(name, inputs.size(), n_ary(kind_) ? 1 : 2, n_ary(kind_) ? kAnyCount : 2,
                        outputs.size(), 1));
  switch (kind_) {
    case ArithmeticOp::Sub: case ArithmeticOp::Mul: case ArithmeticOp::Div:
      if (try_fast_paths(kind_, inputs, outputs[0])) return support::ok;
      break;
    case ArithmeticOp::Sum: case ArithmeticOp::Mean:
      if (!is_float_element_type(inputs[0].dtype))
        return support::err(unsupported_element_type_error(name, inputs[0].dtype));
      break;
    case ArithmeticOp::Pow:
      return elementwise::pow_body(inputs, outputs[0]);
    default:
      break;
  }
  return elementwise::arithmetic_body(kind_, inputs, outputs[0]);
}

ep::EpResult<void> ModKernel::execute(std::span<const ep::TensorView> inputs,
                                      std::span<ep::TensorViewMut> outputs) const {
  DOVRA_TRY(check_arity("Mod", inputs.size(), 2, 2, outputs.size(), 1));
  if (!fmod_ && !is_integer_element_type(inputs[0].dtype))
    return support::err(ep::EpError::kernel_failed(fmod_zero_text(inputs[0].dtype)));
  return elementwise::mod_body(fmod_, inputs, outputs[0]);
}

std::span<const FamilyRow> arithmetic_family_rows() { return kArithmeticRows; }

}  // namespace dovra::ep_cpu
