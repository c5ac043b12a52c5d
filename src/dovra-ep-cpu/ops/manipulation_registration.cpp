#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernels/concat/concat.hpp"
#include "dovra-ep-cpu/kernels/expand/expand.hpp"
#include "dovra-ep-cpu/kernels/gather/gather.hpp"
#include "dovra-ep-cpu/kernels/pad/pad.hpp"
#include "dovra-ep-cpu/kernels/shape_ops/shape_ops.hpp"
#include "dovra-ep-cpu/kernels/slice/slice.hpp"
#include "dovra-ep-cpu/kernels/split/split.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose.hpp"
#include "dovra-ep-cpu/ops/manipulation.hpp"

namespace dovra::ep_cpu {
namespace {

const KernelRow kRows[] = {
    {"Reshape", "", 1, &function_factory<create_reshape_kernel>},
    {"Flatten", "", 1, &function_factory<create_flatten_kernel>},
    {"Squeeze", "", 1, &function_factory<create_squeeze_kernel>},
    {"Unsqueeze", "", 1, &function_factory<create_unsqueeze_kernel>},
    {"Identity", "", 1, &function_factory<create_identity_kernel>},
    {"Shape", "", 1, &function_factory<create_shape_kernel>},
    {"Size", "", 1, &function_factory<create_size_kernel>},
    {"Expand", "", 1, &function_factory<create_expand_kernel>},
    {"Constant", "", 1, &function_factory<create_constant_kernel>},
    {"ConstantOfShape", "", 1, &function_factory<create_constant_of_shape_kernel>},
    {"Transpose", "", 1, &function_factory<create_transpose_kernel>},
    {"Slice", "", 1, &function_factory<create_slice_kernel>},
    {"Split", "", 1, &function_factory<create_split_kernel>},
    {"Split", "", 18, &function_factory<create_split_kernel>},
    {"Concat", "", 1, &function_factory<create_concat_kernel>},
    {"Pad", "", 1, &function_factory<create_pad_kernel>},
    {"Gather", "", 1, &function_factory<create_gather_kernel>},
    {"GatherElements", "", 11, &function_factory<create_gather_elements_kernel>},
    {"GatherND", "", 11, &function_factory<create_gather_nd_kernel>},
};

// These kernels move whole elements as bytes: a data input whose type has
// no fixed width (String, the packed 4- and 2-bit types) can never run, so
// the node is refused when the session is built. An unknown type is left
// for the kernel.
std::optional<std::string> refuse_unsized_data(const AdmissionInput& in) {
  if (in.types.empty()) return std::nullopt;
  ir::DataType t = in.types[0];
  if (t == ir::DataType::Undefined || ep::fixed_element_size(t)) return std::nullopt;
  return fmt::format("dtype {} has no fixed-width byte layout", ir::data_type_name(t));
}

// Pad's mode is read when its kernel is created; say why up front.
std::optional<std::string> admit_pad(const AdmissionInput& in) {
  if (auto r = refuse_unsized_data(in)) return r;
  if (auto k = create_pad_kernel(in.node, {}); k.is_err()) return k.error().display();
  return std::nullopt;
}

const AdmissionRow kAdmissionRows[] = {
    {"Reshape", "", &refuse_unsized_data},
    {"Flatten", "", &refuse_unsized_data},
    {"Squeeze", "", &refuse_unsized_data},
    {"Unsqueeze", "", &refuse_unsized_data},
    {"Expand", "", &refuse_unsized_data},
    {"Transpose", "", &refuse_unsized_data},
    {"Slice", "", &refuse_unsized_data},
    {"Split", "", &refuse_unsized_data},
    {"Concat", "", &refuse_unsized_data},
    {"Pad", "", &admit_pad},
    {"Gather", "", &refuse_unsized_data},
    {"GatherElements", "", &refuse_unsized_data},
    {"GatherND", "", &refuse_unsized_data},
};

}  // namespace

std::span<const KernelRow> manipulation_family_rows() { return kRows; }
std::span<const AdmissionRow> manipulation_family_admission_rows() { return kAdmissionRows; }

}  // namespace dovra::ep_cpu
