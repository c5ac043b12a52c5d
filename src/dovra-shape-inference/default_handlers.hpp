// The built-in registration sequence: the rows registered here directly and
// the calls of the handler families' own registrars, in a fixed order.
#pragma once

#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

void register_default_shape_handlers(ShapeInferenceRegistry& registry);

}  // namespace dovra::shape_inference
