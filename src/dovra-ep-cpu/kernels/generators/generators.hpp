// The generator family: Range and EyeLike build their output from a few
// scalars or a shape.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_range_kernel(const ir::Node& node, InputShapes);
CreateResult create_eye_like_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
