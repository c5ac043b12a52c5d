// The per-graph tables the driver keeps while it walks one graph level, and
// the name-keyed scope map through which subgraphs see enclosing values.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-ir/ids.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

using ir::ValueId;

// Tensor types here always carry a known shape.
using TypeMap = std::unordered_map<ValueId, TensorType>;
using KnownValueMap = std::unordered_map<ValueId, ShapeData>;
using ContainerMap = std::unordered_map<ValueId, InferredType>;
// Value name -> what the enclosing scope inferred for it.
using ScopeMap = std::unordered_map<std::string, InferredValue>;
// A run's symbol -> the enclosing scope's symbol it stands for.
using SymbolMap = std::unordered_map<SymbolId, SymbolId>;
using SymbolSet = std::unordered_set<SymbolId>;

}  // namespace dovra::shape_inference
