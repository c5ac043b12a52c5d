// Concat: inputs joined along one axis, written straight into the
// executor's contiguous output with every size checked for overflow.
#pragma once

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

ep::EpResult<std::unique_ptr<ep::Kernel>> create_concat_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
