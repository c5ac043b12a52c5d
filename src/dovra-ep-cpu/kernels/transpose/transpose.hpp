// The Transpose kernel: a zero-copy view of its input when the executor
// takes one, else a byte copy through the transpose engine.
#pragma once

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

ep::EpResult<std::unique_ptr<ep::Kernel>> create_transpose_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
