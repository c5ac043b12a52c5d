// Trilu keeps the upper or lower triangle of the last two axes.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_trilu_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
