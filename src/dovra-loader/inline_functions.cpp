#include "dovra-loader/inline_functions.hpp"

#include <fmt/format.h>

#include <utility>

#include "dovra-loader/inline_state.hpp"

namespace dovra::loader {

using onnx_std::AttributeProto;
using onnx_std::FunctionProto;
using onnx_std::GraphProto;
using onnx_std::ModelProto;
using onnx_std::NodeProto;
using support::err;
using support::ok;
using support::Result;

namespace {

void append_node(InlineState& state, InlinedGraph& out, InlinedNode&& inlined) {
  const size_t position = out.nodes.size();
  out.versions.set_node_version(position, state.node_version(inlined.node.domain));
  for (auto& [attribute, element, versions] : inlined.subgraphs) {
    out.versions.add_subgraph({position, attribute, element}, std::move(versions));
  }
  out.nodes.push_back(std::move(inlined.node));
}

Result<void, LoadError> check_call(const InlineState& state, const InlineFunctionKey& key,
                                   const FunctionProto& function, const NodeProto& node) {
  for (const auto& frame : state.call_stack) {
    if (frame.key != key) continue;
    std::string chain;
    for (const auto& f : state.call_stack) chain += function_display(f.key) + " -> ";
    chain += function_display(key);
    return err(LoadError::RecursiveFunction{function_display(key), std::move(chain)});
  }
  if (node.input.size() > function.input.size()) {
    return err(LoadError::FunctionArityMismatch{function_display(key), call_node_display(node), "input",
                                                function.input.size(), node.input.size()});
  }
  if (node.output.size() > function.output.size()) {
    return err(LoadError::FunctionArityMismatch{function_display(key), call_node_display(node), "output",
                                                function.output.size(), node.output.size()});
  }
  if (state.call_stack.size() >= kMaxFunctionCallDepth) {
    return err(LoadError::GraphBuild{fmt::format(
        "calls of model-local functions nest more than {} levels deep: {} is called at level {} by {}",
        kMaxFunctionCallDepth, function_display(key), state.call_stack.size() + 1, call_node_display(node))});
  }
  return ok;
}

// Each subgraph level of the inlined model is one more level of recursion
// here and in every later walk of the graph.
Result<InlinedGraph, LoadError> inline_nested_graph(const GraphProto& graph, const NodeProto& owner,
                                                    InlineState& state) {
  if (state.subgraph_depth >= kMaxInlinedSubgraphDepth) {
    return err(LoadError::GraphBuild{fmt::format(
        "subgraphs nest more than {} levels below the main graph once model-local functions are inlined (at node {})",
        kMaxInlinedSubgraphDepth, call_node_display(owner))});
  }
  ++state.subgraph_depth;
  auto inlined = inline_graph_calls(graph, state);
  --state.subgraph_depth;
  return inlined;
}

struct Bindings {
  RenameMap renames;
  std::vector<std::pair<std::string, std::string>> aliases;  // (source, target) caller names
};

// Steps 6 to 9: formal inputs and outputs bound to the call's names, the
// body's internal values given fresh names.
Bindings bind_names(InlineState& state, const FunctionProto& function, const NodeProto& node, uint64_t n) {
  Bindings b;
  std::unordered_set<std::string> produced;
  for (const NodeProto& body : function.node) {
    for (const std::string& out : body.output) {
      if (!out.empty()) produced.insert(out);
    }
  }
  for (size_t i = 0; i < function.input.size(); ++i) {
    const std::string& formal = function.input[i];
    if (formal.empty()) continue;
    b.renames.insert_or_assign(formal, i < node.input.size() ? node.input[i] : std::string());
  }
  for (size_t i = 0; i < function.output.size(); ++i) {
    const std::string& formal = function.output[i];
    if (formal.empty()) continue;
    std::string actual = i < node.output.size() ? node.output[i] : std::string();
    if (produced.contains(formal)) {
      b.renames.insert_or_assign(formal, std::move(actual));
    } else if (auto it = b.renames.find(formal); it != b.renames.end()) {
      if (!actual.empty() && actual != it->second) b.aliases.emplace_back(it->second, std::move(actual));
    } else {
      b.renames.emplace(formal, std::move(actual));
    }
  }
  auto fresh = [&](const std::string& x) {
    if (x.empty() || b.renames.contains(x)) return;
    std::string candidate = fmt::format("__fn{}_{}", n, x);
    for (uint64_t k = 1; state.used_names.contains(candidate); ++k) candidate = fmt::format("__fn{}_{}__{}", n, x, k);
    state.used_names.insert(candidate);
    b.renames.emplace(x, std::move(candidate));
  };
  for (const NodeProto& body : function.node) {
    for (const std::string& x : body.input) fresh(x);
    for (const std::string& x : body.output) fresh(x);
  }
  return b;
}

// Step 11: one body node in the caller's name space.
Result<NodeProto, LoadError> rewrite_body_node(const NodeProto& body, size_t index, uint64_t n, const NodeProto& call,
                                               const FunctionProto& function, const std::string& display,
                                               const RenameMap& renames) {
  NodeProto out = body;
  out.name = body.name.empty() ? fmt::format("__fn{}_n{}", n, index) : fmt::format("__fn{}_{}", n, body.name);
  DOVRA_TRY(resolve_node_attributes(out, call, function, display));
  auto rename = [&](std::string& name) {
    if (auto it = renames.find(name); it != renames.end()) name = it->second;
  };
  for (std::string& name : out.input) rename(name);
  for (std::string& name : out.output) rename(name);
  for (AttributeProto& attr : out.attribute) {
    if (attr.g) rename_captured_names(*attr.g, renames);
    for (GraphProto& g : attr.graphs) rename_captured_names(g, renames);
  }
  return out;
}

Result<void, LoadError> expand_call(const NodeProto& node, const InlineFunctionKey& key, const FunctionProto& function,
                                    InlineState& state, InlinedGraph& out) {
  DOVRA_TRY(check_call(state, key, function, node));
  const uint64_t n = state.counter++;
  Bindings bindings = bind_names(state, function, node, n);
  const std::string display = function_display(key);
  state.call_stack.push_back({key, &function, &state.function_versions.at(&function)});
  std::vector<NodeProto> rewritten;
  rewritten.reserve(function.node.size() + bindings.aliases.size());
  for (size_t i = 0; i < function.node.size(); ++i) {
    rewritten.push_back(
        DOVRA_TRY(rewrite_body_node(function.node[i], i, n, node, function, display, bindings.renames)));
  }
  for (size_t k = 0; k < bindings.aliases.size(); ++k) {
    NodeProto& alias = rewritten.emplace_back();
    alias.name = fmt::format("__fn{}_alias{}", n, k);
    alias.op_type = "Identity";
    alias.input.push_back(bindings.aliases[k].first);
    alias.output.push_back(bindings.aliases[k].second);
    state.alias_flag = true;
  }
  for (const NodeProto& body : rewritten) DOVRA_TRY(expand_node(body, state, out));
  state.call_stack.pop_back();
  return ok;
}

}  // namespace

Result<void, LoadError> expand_node(const NodeProto& node, InlineState& state, InlinedGraph& out) {
  InlineFunctionKey key{node.domain, node.op_type, node.overload};
  auto it = state.functions.find(key);
  bool expand = it != state.functions.end();
  if (expand && state.keep != nullptr && *state.keep) {
    expand = !keep_function_call(*state.keep, state.keep_maps, node, state.enclosing_versions());
  }
  if (!expand) {
    append_node(state, out, DOVRA_TRY(inline_node_subgraphs(node, state)));
    return ok;
  }
  return expand_call(node, key, *it->second, state, out);
}

Result<InlinedNode, LoadError> inline_node_subgraphs(const NodeProto& node, InlineState& state) {
  InlinedNode out{node, {}};
  for (size_t a = 0; a < out.node.attribute.size(); ++a) {
    AttributeProto& attr = out.node.attribute[a];
    if (attr.g) {
      InlinedGraph inlined = DOVRA_TRY(inline_nested_graph(*attr.g, node, state));
      attr.g->node = std::move(inlined.nodes);
      out.subgraphs.emplace_back(a, -1, std::move(inlined.versions));
    }
    for (size_t k = 0; k < attr.graphs.size(); ++k) {
      InlinedGraph inlined = DOVRA_TRY(inline_nested_graph(attr.graphs[k], node, state));
      attr.graphs[k].node = std::move(inlined.nodes);
      out.subgraphs.emplace_back(a, static_cast<int64_t>(k), std::move(inlined.versions));
    }
  }
  return out;
}

Result<InlinedGraph, LoadError> inline_graph_calls(const GraphProto& graph, InlineState& state) {
  InlinedGraph out;
  out.nodes.reserve(graph.node.size());
  for (const NodeProto& node : graph.node) DOVRA_TRY(expand_node(node, state, out));
  return out;
}

Result<InlinedModel, LoadError> inline_model_functions(const ModelProto& model, const InlineKeepPredicate* keep) {
  InlinedModel result;
  if (model.functions.empty()) return result;
  InlineState state;
  state.add_functions(model.functions);
  if (!model.graph) return err(LoadError::GraphBuild{"ModelProto has no graph"});
  std::vector<onnx_std::OperatorSetIdProto> merged = merge_opset_imports(model);
  if (keep != nullptr && *keep) {
    state.keep = keep;
    state.keep_maps = build_keep_predicate_maps(model, merged);
  }
  collect_used_value_names(*model.graph, state.used_names);
  InlinedGraph inlined = DOVRA_TRY(inline_graph_calls(*model.graph, state));

  ModelProto& out = result.rewritten.emplace();
  out.ir_version = model.ir_version;
  out.producer_name = model.producer_name;
  out.producer_version = model.producer_version;
  out.domain = model.domain;
  out.model_version = model.model_version;
  out.doc_string = model.doc_string;
  out.metadata_props = model.metadata_props;
  out.training_info = model.training_info;
  out.configuration = model.configuration;
  // The graph: every field as it was but the node list. Its own node list is
  // not copied only to be replaced.
  GraphProto& graph = out.graph.emplace();
  const GraphProto& source = *model.graph;
  graph.name = source.name;
  graph.initializer = source.initializer;
  graph.sparse_initializer = source.sparse_initializer;
  graph.doc_string = source.doc_string;
  graph.input = source.input;
  graph.output = source.output;
  graph.value_info = source.value_info;
  graph.quantization_annotation = source.quantization_annotation;
  graph.metadata_props = source.metadata_props;
  graph.node = std::move(inlined.nodes);
  result.versions = std::move(inlined.versions);
  out.opset_import = std::move(merged);
  if (state.alias_flag) {
    bool has_default = false;
    for (const auto& entry : out.opset_import) has_default |= entry.domain.empty() || entry.domain == "ai.onnx";
    if (!has_default) out.opset_import.push_back(onnx_std::OperatorSetIdProto{"", 17});
  }
  return result;
}

}  // namespace dovra::loader
