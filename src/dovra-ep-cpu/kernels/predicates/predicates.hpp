// The predicate family: IsInf and IsNaN map each element to a Bool.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_isinf_kernel(const ir::Node& node, InputShapes);
CreateResult create_isnan_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
