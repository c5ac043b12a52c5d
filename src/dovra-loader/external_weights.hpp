// Building the weight store of a model, and giving nested graphs' external
// initializers their data.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "dovra-ir/graph.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-loader/weight_store.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// Value name to value id of the main graph, as graph building returns it.
using InitializerNames = std::unordered_map<std::string, ir::ValueId>;

// One entry per main-graph initializer that has a value id: inline payloads
// converted, external ones mapped and checked against their files. Locations
// are resolved against `model_dir`. A failure drops everything mapped so far.
support::Result<WeightStore, LoadError> resolve_external_weights(const onnx_std::ModelProto& model,
                                                                 std::string_view model_dir,
                                                                 const InitializerNames& names);

// Graph building leaves the External initializers of subgraphs and function
// bodies with their location as written. This resolves each one (path rule,
// one mapping per file through `store`, window inside the file) and rewrites
// its path to the resolved one. The main graph's own initializers are not
// touched; call it once per graph.
support::Result<void, LoadError> resolve_nested_external_initializers(ir::Graph& graph,
                                                                      std::string_view model_dir,
                                                                      WeightStore& store);

}  // namespace dovra::loader
