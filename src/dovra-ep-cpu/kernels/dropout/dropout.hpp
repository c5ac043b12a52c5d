// Dropout for inference: the data passes through and the mask is all true.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_dropout_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
