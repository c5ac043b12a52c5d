// Registration rows and factories of the selection, scatter and generator
// kernels: OneHot, Compress, Where, Tile, Range, the scatters, TensorScatter,
// SpaceToDepth, CenterCropPad, Trilu, EyeLike, Dropout, TopK,
// NonMaxSuppression, NonZero, Unique, CumSum, CumProd, IsInf and IsNaN.
#pragma once

#include <span>

#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ep-cpu/registration_table.hpp"

namespace dovra::ep_cpu {

std::span<const KernelRow> manipulation_more_family_rows();
std::span<const AdmissionRow> manipulation_more_family_admission_rows();

using CreateResult = ep::EpResult<std::unique_ptr<ep::Kernel>>;

CreateResult create_onehot_v9_kernel(const ir::Node& node, InputShapes);
CreateResult create_onehot_kernel(const ir::Node& node, InputShapes);
CreateResult create_compress_kernel(const ir::Node& node, InputShapes);
CreateResult create_where_kernel(const ir::Node& node, InputShapes);
CreateResult create_tile_kernel(const ir::Node& node, InputShapes);
CreateResult create_range_kernel(const ir::Node& node, InputShapes);
CreateResult create_scatter_nd_kernel(const ir::Node& node, InputShapes);
CreateResult create_scatter_elements_kernel(const ir::Node& node, InputShapes);
CreateResult create_tensor_scatter_kernel(const ir::Node& node, InputShapes);
CreateResult create_space_to_depth_kernel(const ir::Node& node, InputShapes);
CreateResult create_center_crop_pad_kernel(const ir::Node& node, InputShapes);
CreateResult create_trilu_kernel(const ir::Node& node, InputShapes);
CreateResult create_eye_like_kernel(const ir::Node& node, InputShapes);
CreateResult create_dropout_kernel(const ir::Node& node, InputShapes);
CreateResult create_topk_kernel(const ir::Node& node, InputShapes);
CreateResult create_nms_kernel(const ir::Node& node, InputShapes);
CreateResult create_nonzero_kernel(const ir::Node& node, InputShapes);
CreateResult create_unique_kernel(const ir::Node& node, InputShapes);
CreateResult create_cumsum_kernel(const ir::Node& node, InputShapes);
CreateResult create_cumprod_kernel(const ir::Node& node, InputShapes);
CreateResult create_isinf_kernel(const ir::Node& node, InputShapes);
CreateResult create_isnan_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu

namespace dovra::ep_cpu {

// The cache position of sequence offset `offset` in a row whose writes start
// at `write_index`: wrapped modulo `capacity` when circular, refused beyond
// it otherwise.
ep::EpResult<uint64_t> tensor_scatter_write_position(int64_t write_index, uint64_t offset,
                                                     uint64_t capacity, bool circular);

}  // namespace dovra::ep_cpu
