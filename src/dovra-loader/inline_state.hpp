// The working state and the steps of one function-inlining run.
// Exposed for the inliner's own files and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-loader/inlined_versions.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-loader/opset_merge.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

// (domain, name, overload) of a function, (domain, op_type, overload) of a
// node; byte-wise, nothing folded.
struct InlineFunctionKey {
  std::string domain;
  std::string name;
  std::string overload;
  friend bool operator==(const InlineFunctionKey&, const InlineFunctionKey&) = default;
};

struct InlineFunctionKeyHash {
  size_t operator()(const InlineFunctionKey& k) const noexcept;
};

using RenameMap = std::unordered_map<std::string, std::string>;

struct InlineState {
  struct Frame {
    InlineFunctionKey key;
    const onnx_std::FunctionProto* function = nullptr;
    const std::unordered_map<std::string, int64_t>* versions = nullptr;  // the function's own imports
  };

  std::unordered_map<InlineFunctionKey, const onnx_std::FunctionProto*, InlineFunctionKeyHash> functions;
  std::unordered_map<const onnx_std::FunctionProto*, std::unordered_map<std::string, int64_t>> function_versions;
  std::unordered_set<std::string> used_names;
  uint64_t counter = 0;
  std::vector<Frame> call_stack;
  size_t subgraph_depth = 0;  // levels below the main graph of the graph being inlined
  bool alias_flag = false;
  const InlineKeepPredicate* keep = nullptr;  // null or empty: none
  KeepPredicateMaps keep_maps;

  // The function table (a later function of the same key replaces an earlier
  // one) and each function's own imports.
  void add_functions(const std::vector<onnx_std::FunctionProto>& list);
  // The own version of a node of `domain` appended now: the innermost
  // function being expanded, when it imports the domain.
  std::optional<int64_t> node_version(const std::string& domain) const;
  const std::unordered_map<std::string, int64_t>* enclosing_versions() const {
    return call_stack.empty() ? nullptr : call_stack.back().versions;
  }
};

// The node list being built for one graph, with its versions table.
struct InlinedGraph {
  std::vector<onnx_std::NodeProto> nodes;
  InlinedVersions versions;
};

// A node whose subgraphs were inlined, with the versions tables of those
// subgraphs by (attribute position, element).
struct InlinedNode {
  onnx_std::NodeProto node;
  std::vector<std::tuple<size_t, int64_t, InlinedVersions>> subgraphs;
};

support::Result<InlinedGraph, LoadError> inline_graph_calls(const onnx_std::GraphProto& graph, InlineState& state);
support::Result<void, LoadError> expand_node(const onnx_std::NodeProto& node, InlineState& state, InlinedGraph& out);
support::Result<InlinedNode, LoadError> inline_node_subgraphs(const onnx_std::NodeProto& node, InlineState& state);

// "{domain}::{name}:{overload}" or "{domain}::{name}", the empty domain shown
// as "ai.onnx".
std::string function_display(const InlineFunctionKey& key);
// The call's name, else "<{domain}::{op_type} (unnamed)>" with the domain as stored.
std::string call_node_display(const onnx_std::NodeProto& node);

void collect_used_value_names(const onnx_std::GraphProto& graph, std::unordered_set<std::string>& used);

// The attribute with its function-attribute reference resolved against the
// call; empty when the function declares no such attribute (dropped).
support::Result<std::optional<onnx_std::AttributeProto>, LoadError> resolve_function_attribute(
    const onnx_std::AttributeProto& attr, const onnx_std::NodeProto& call, const onnx_std::FunctionProto& function,
    const std::string& display);
// Resolves every attribute of `body_node`, recursively into the nodes of the
// graphs the resolved attributes hold.
support::Result<void, LoadError> resolve_node_attributes(onnx_std::NodeProto& body_node,
                                                         const onnx_std::NodeProto& call,
                                                         const onnx_std::FunctionProto& function,
                                                         const std::string& display);

// Renames the names a subgraph takes from its enclosing scope, except those
// it declares itself (inputs, initializers, sparse initializers' values,
// node outputs), recursively.
void rename_captured_names(onnx_std::GraphProto& graph, const RenameMap& renames);

}  // namespace dovra::loader
