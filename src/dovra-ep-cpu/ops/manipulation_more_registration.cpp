// Registration rows of the selection, scatter and generator kernels, with
// admission rows for the factories that refuse attribute values, so a bad
// node is reported when the session is built.
#include <fmt/format.h>

#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/ops/manipulation_more.hpp"

namespace dovra::ep_cpu {
namespace {

const KernelRow kRows[] = {
    {"OneHot", "", 9, &function_factory<create_onehot_v9_kernel>},
    {"OneHot", "", 11, &function_factory<create_onehot_kernel>},
    {"Compress", "", 11, &function_factory<create_compress_kernel>},
    {"Where", "", 1, &function_factory<create_where_kernel>},
    {"Tile", "", 6, &function_factory<create_tile_kernel>},
    {"Range", "", 11, &function_factory<create_range_kernel>},
    {"ScatterND", "", 11, &function_factory<create_scatter_nd_kernel>},
    {"ScatterND", "", 16, &function_factory<create_scatter_nd_kernel>},
    {"ScatterND", "", 18, &function_factory<create_scatter_nd_kernel>},
    {"ScatterElements", "", 11, &function_factory<create_scatter_elements_kernel>},
    {"ScatterElements", "", 16, &function_factory<create_scatter_elements_kernel>},
    {"TensorScatter", "", 24, &function_factory<create_tensor_scatter_kernel>},
    {"SpaceToDepth", "", 13, &function_factory<create_space_to_depth_kernel>},
    {"CenterCropPad", "", 18, &function_factory<create_center_crop_pad_kernel>},
    {"Trilu", "", 14, &function_factory<create_trilu_kernel>},
    {"EyeLike", "", 9, &function_factory<create_eye_like_kernel>},
    {"Dropout", "", 13, &function_factory<create_dropout_kernel>},
    {"Dropout", "", 22, &function_factory<create_dropout_kernel>},
    {"TopK", "", 10, &function_factory<create_topk_kernel>},
    {"NonMaxSuppression", "", 10, &function_factory<create_nms_kernel>},
    {"NonZero", "", 9, &function_factory<create_nonzero_kernel>},
    {"Unique", "", 11, &function_factory<create_unique_kernel>},
    {"CumSum", "", 14, &function_factory<create_cumsum_kernel>},
    {"CumProd", "", 26, &function_factory<create_cumprod_kernel>},
    {"IsInf", "", 10, &function_factory<create_isinf_kernel>},
    {"IsNaN", "", 9, &function_factory<create_isnan_kernel>},
};

// Attribute texts and values these factories refuse are reported when the
// session is built rather than at the first run.
std::optional<std::string> admit_by_factory(const AdmissionInput& in, CreateKernelFn create) {
  if (auto k = create(in.node, {}); k.is_err()) return k.error().display();
  return std::nullopt;
}

template <CreateKernelFn Create>
std::optional<std::string> admit(const AdmissionInput& in) {
  return admit_by_factory(in, Create);
}

const AdmissionRow kAdmissionRows[] = {
    {"ScatterND", "", &admit<create_scatter_nd_kernel>},
    {"ScatterElements", "", &admit<create_scatter_elements_kernel>},
    {"TensorScatter", "", &admit<create_tensor_scatter_kernel>},
    {"SpaceToDepth", "", &admit<create_space_to_depth_kernel>},
    {"EyeLike", "", &admit<create_eye_like_kernel>},
    {"NonMaxSuppression", "", &admit<create_nms_kernel>},
    {"Unique", "", &admit<create_unique_kernel>},
    {"IsInf", "", &admit<create_isinf_kernel>},
};

}  // namespace

std::span<const KernelRow> manipulation_more_family_rows() { return kRows; }
std::span<const AdmissionRow> manipulation_more_family_admission_rows() { return kAdmissionRows; }

}  // namespace dovra::ep_cpu
