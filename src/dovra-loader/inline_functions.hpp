// Model-local function inlining: every call of a model-local
// function, in the main graph and in every nested subgraph, is replaced by a
// renamed copy of the function's body, depth first.
//
// A function's imports must not raise the model's: each node that
// comes from a function body (the body's own nodes, the nodes of subgraphs
// inside them, the Identity nodes of passed-through outputs, and calls kept
// by the keep predicate) carries the function's own import version for the
// node's domain, when the function imports that domain, as its own opset
// `version`. These versions are returned beside the rewritten model (the
// ModelProto has no place for them) and graph building copies them into the
// built nodes. Nodes of the model itself carry none and keep the versions the
// model imports; see opset_merge.hpp for the rebuilt model's imports.
#pragma once

#include <cstddef>
#include <optional>

#include "dovra-loader/inlined_versions.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-loader/opset_merge.hpp"
#include "dovra-support/result.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader {

struct InlinedModel {
  // The rewritten model; empty when the model has no functions and is used
  // as it is.
  std::optional<onnx_std::ModelProto> rewritten;
  // Own opset versions of the inlined nodes of the rewritten model's graph.
  InlinedVersions versions;

  const onnx_std::ModelProto& model(const onnx_std::ModelProto& original) const {
    return rewritten ? *rewritten : original;
  }
};

// Inlining recurses once per nested call and once per subgraph level, so both
// are bounded; a model beyond either bound is refused with GraphBuild:
// - calls of model-local functions nest at most this deep (a call inside a
//   function body is one level below the call that expanded the body);
inline constexpr size_t kMaxFunctionCallDepth = 256;
// - subgraphs nest at most this many levels below the main graph once bodies
//   are inlined, as deep as the protobuf nesting budget lets a model without
//   functions go.
inline constexpr size_t kMaxInlinedSubgraphDepth = 33;

// Returns the model unchanged (no rewritten model) when it has no functions;
// otherwise the rewritten model, whose graph holds no calls except those the
// keep predicate claims, whose opset_import is merge_opset_imports' list (plus
// the default domain at 17 when an Identity alias needs it and nothing
// imports it) and whose functions list is empty. `keep` may be null.
support::Result<InlinedModel, LoadError> inline_model_functions(const onnx_std::ModelProto& model,
                                                                const InlineKeepPredicate* keep);

}  // namespace dovra::loader
