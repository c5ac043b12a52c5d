// The names a body graph reads from its enclosing scope.
#pragma once

#include <string>
#include <unordered_set>

#include "dovra-ir/graph.hpp"

namespace dovra::ir {

// Names of values the body (and the bodies nested in it) reads without
// defining them itself: neither produced, nor a body input, nor a body
// initializer. A value handed straight out as a body output counts as read.
std::unordered_set<std::string> captured_names(const Graph& body);

}  // namespace dovra::ir
