// Tile repeats its input along every axis.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_tile_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
