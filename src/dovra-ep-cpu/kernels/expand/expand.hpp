// Expand broadcasts its input to the output's dims, moving raw element
// bytes, so one path serves every fixed-width element type.
#pragma once

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

ep::EpResult<std::unique_ptr<ep::Kernel>> create_expand_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
