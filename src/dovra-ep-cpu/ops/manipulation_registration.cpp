// The manipulation family's rows: the shape and view operators, Expand and
// the constants, Transpose, Slice, Split, Concat, Pad, the gathers, Tile,
// SpaceToDepth, CenterCropPad, Trilu and Dropout.
#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/kernels/concat/concat.hpp"
#include "dovra-ep-cpu/kernels/constant/constant.hpp"
#include "dovra-ep-cpu/kernels/dropout/dropout.hpp"
#include "dovra-ep-cpu/kernels/expand/expand.hpp"
#include "dovra-ep-cpu/kernels/gather/gather.hpp"
#include "dovra-ep-cpu/kernels/pad/pad.hpp"
#include "dovra-ep-cpu/kernels/shape_ops/shape_ops.hpp"
#include "dovra-ep-cpu/kernels/slice/slice.hpp"
#include "dovra-ep-cpu/kernels/space_to_depth/space_to_depth.hpp"
#include "dovra-ep-cpu/kernels/split/split.hpp"
#include "dovra-ep-cpu/kernels/tile/tile.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose.hpp"
#include "dovra-ep-cpu/kernels/trilu/trilu.hpp"

namespace dovra::ep_cpu {
namespace {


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

const FamilyRow kManipulationRegistrationRows[] = {
    {"Reshape", "", 1, &function_factory<create_reshape_kernel>, &refuse_unsized_data},
    {"Flatten", "", 1, &function_factory<create_flatten_kernel>, &refuse_unsized_data},
    {"Squeeze", "", 1, &function_factory<create_squeeze_kernel>, &refuse_unsized_data},
    {"Unsqueeze", "", 1, &function_factory<create_unsqueeze_kernel>, &refuse_unsized_data},
    {"Identity", "", 1, &function_factory<create_identity_kernel>},
    {"Shape", "", 1, &function_factory<create_shape_kernel>},
    {"Size", "", 1, &function_factory<create_size_kernel>},
    {"Expand", "", 1, &function_factory<create_expand_kernel>, &refuse_unsized_data},
    {"Constant", "", 1, &function_factory<create_constant_kernel>},
    {"ConstantOfShape", "", 1, &function_factory<create_constant_of_shape_kernel>},
    {"Transpose", "", 1, &function_factory<create_transpose_kernel>, &refuse_unsized_data},
    {"Slice", "", 1, &function_factory<create_slice_kernel>, &refuse_unsized_data},
    {"Split", "", 1, &function_factory<create_split_kernel>, &refuse_unsized_data},
    {"Split", "", 18, &function_factory<create_split_kernel>, &refuse_unsized_data},
    {"Concat", "", 1, &function_factory<create_concat_kernel>, &refuse_unsized_data},
    {"Pad", "", 1, &function_factory<create_pad_kernel>, &admit_pad},
    {"Gather", "", 1, &function_factory<create_gather_kernel>, &refuse_unsized_data},
    {"GatherElements", "", 11, &function_factory<create_gather_elements_kernel>, &refuse_unsized_data},
    {"GatherND", "", 11, &function_factory<create_gather_nd_kernel>, &refuse_unsized_data},
    {"Tile", "", 6, &function_factory<create_tile_kernel>},
    {"SpaceToDepth", "", 13, &function_factory<create_space_to_depth_kernel>,
     &admit_by_factory<create_space_to_depth_kernel>},
    {"CenterCropPad", "", 18, &function_factory<create_center_crop_pad_kernel>},
    {"Trilu", "", 14, &function_factory<create_trilu_kernel>},
    {"Dropout", "", 13, &function_factory<create_dropout_kernel>},
    {"Dropout", "", 22, &function_factory<create_dropout_kernel>},
};

}  // namespace

std::span<const FamilyRow> manipulation_family_rows() { return kManipulationRegistrationRows; }

}  // namespace dovra::ep_cpu
