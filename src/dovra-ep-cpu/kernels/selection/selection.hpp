// The selection family: Where, TopK, NonMaxSuppression, NonZero and Unique
// pick elements or positions of their inputs.
#pragma once

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

CreateResult create_where_kernel(const ir::Node& node, InputShapes);
CreateResult create_topk_kernel(const ir::Node& node, InputShapes);
CreateResult create_nms_kernel(const ir::Node& node, InputShapes);
CreateResult create_nonzero_kernel(const ir::Node& node, InputShapes);
CreateResult create_unique_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
