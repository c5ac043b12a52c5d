// SpaceToDepth and CenterCropPad move or crop the spatial axes.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_space_to_depth_kernel(const ir::Node& node, InputShapes);
CreateResult create_center_crop_pad_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
