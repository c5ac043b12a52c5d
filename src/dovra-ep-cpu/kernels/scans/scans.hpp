// The scan family: CumSum and CumProd along one axis.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_cumsum_kernel(const ir::Node& node, InputShapes);
CreateResult create_cumprod_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
