// Constant and ConstantOfShape emit values stored in the node, as raw
// element bytes, so one path serves every fixed-width element type.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_constant_kernel(const ir::Node& node, InputShapes);
CreateResult create_constant_of_shape_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
