#include "dovra-loader/load_error.hpp"

#include <fmt/format.h>

#include <system_error>

#include "dovra-loader/lossy_utf8.hpp"
#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::loader {
namespace {

using support::overloaded;

// A system error as users of the runtime know it: the OS's description and,
// for OS errors, the error number.
std::string io_description(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

}  // namespace

// Templates whose {n} repeat an argument keep their argument order; the
// argument lists say which field prints where.
std::string LoadError::display() const {
  // clang-format off
  return std::visit(overloaded{
      [](const LoadError::NodeVersionNotRepresentable& e) {
        return fmt::format(
          "What: node {0} ({1}) carries opset version {2}, but the graph imports version {3} for "
          "domain {4}, and this model cannot be written out. Why: a per-node opset is an in-memory "
          "IR concept with no representation in ONNX's protobuf, so serialising would produce a "
          "model claiming the wrong operator version with nothing downstream able to detect it. "
          "How: serialise before the pass that introduced the node-local version, or run with that "
          "fusion disabled.",
          e.node, e.op_type, e.node_version, e.graph_version, e.domain);
      },
      [](const LoadError::Io& e) {
        return fmt::format(
          "failed to read model file {0}: {1}",
          lossy_utf8(e.path.native()), io_description(e.source));
      },
      [](const LoadError::ProtobufParse& e) {
        return fmt::format(
          "failed to parse ONNX protobuf: {0}",
          e.message);
      },
      [](const LoadError::TextProtoParse& e) {
        return fmt::format(
          "failed to parse ONNX protobuf TextFormat: {0}",
          e.message);
      },
      [](const LoadError::UnsupportedOpset& e) {
        return fmt::format(
          "unsupported opset: domain={0}, version={1}",
          e.domain, e.version);
      },
      [](const LoadError::MissingOpsetImport& e) {
        return fmt::format(
          "illegal ONNX model: operator {0}::{1} at node {2} uses domain '{0}' but no corresponding "
          "opset_import is declared. RULES #1: the model must declare an opset_import for domain "
          "'{0}'; if you built this graph programmatically, add it before loading; if this is a "
          "file, the model is malformed/invalid per the ONNX spec",
          e.domain, e.op_type, e.node);
      },
      [](const LoadError::InvalidEinsum& e) {
        return fmt::format(
          "illegal ONNX Einsum at node {0}: {1}. RULES #1: Einsum syntax, schema version, "
          "homogeneous dtype, rank, diagonal, and broadcast constraints must be valid at model "
          "load. Expected: fix the equation/input metadata or export with the applicable ai.onnx "
          "opset (Einsum-12 for opsets 12..27; Einsum-28 for opset 28+)",
          e.node, e.detail);
      },
      [](const LoadError::UnsupportedControlFlow& e) {
        return fmt::format(
          "unsupported ONNX model: operator {0}::{1} at node {2} carries a subgraph attribute '{3}' "
          "(control-flow / nested-graph op) that this runtime cannot execute. RULES #1: ep-cpu "
          "recursively executes the standard control-flow ops If/Loop/Scan (ai.onnx), but not {1}, "
          "so the model cannot be run as-is. Expected: express control flow with If/Loop/Scan, "
          "lower/unroll {1} into supported ops, or register a kernel able to execute its subgraph "
          "body",
          e.domain, e.op_type, e.node, e.attr);
      },
      [](const LoadError::DanglingTensorRef& e) {
        return fmt::format(
          "illegal ONNX model: operator {0}::{1} at node {2} consumes tensor '{3}', but no producer "
          "exists — it is not a graph input, not an initializer, and not produced by any upstream "
          "node. RULES #1: every consumed tensor must be sourced; the graph is structurally "
          "malformed. Expected: add '{3}' as a graph input or initializer, or add a node that "
          "produces it; if this is a file, the model is invalid per the ONNX spec",
          e.domain, e.op_type, e.node, e.tensor);
      },
      [](const LoadError::InitializerHasProducer& e) {
        return fmt::format(
          "illegal ONNX model: tensor '{0}' is declared as an initializer but is also produced as "
          "an output of node {1} — an initializer must be a constant source with no producer. RULES "
          "#1: initializer names must be unique and must not collide with any node output name; a "
          "producer-backed initializer would let a kernel write through read-only weight storage. "
          "Expected: rename the node output or the initializer so they no longer share a name; if "
          "this is a file, the model is malformed per the ONNX spec",
          e.tensor, e.node);
      },
      [](const LoadError::DuplicateValueProducer& e) {
        return fmt::format(
          "illegal ONNX model: value '{0}' has multiple producers ({1} and {2}). RULES #1: ONNX "
          "graphs are in SSA form, so a value name may be assigned only once. Expected: give each "
          "graph input and node output a unique name",
          e.tensor, e.first, e.second);
      },
      [](const LoadError::RefAttributeOutsideFunction& e) {
        return fmt::format(
          "illegal ONNX model: operator {0}::{1} at node {2} has attribute '{3}' referring to "
          "function attribute '{4}' outside a FunctionProto. RULES #1: ref_attr_name is only bound "
          "while inlining a FunctionProto; it has no executable value in a main graph or "
          "control-flow subgraph. Expected: replace it with a concrete attribute value or move the "
          "node into a FunctionProto",
          e.domain, e.op_type, e.node, e.attr, e.ref_attr_name);
      },
      [](const LoadError::InvalidIrVersion& e) {
        return fmt::format(
          "illegal ONNX model: ir_version {0} is invalid. RULES #1: ir_version is required and ONNX "
          "IR versions start at 1. Expected: emit a model with ir_version >= 1",
          e.ir_version);
      },
      [](const LoadError::MissingModelOpsetImport& e) {
        return fmt::format(
          "illegal ONNX model: ir_version {0} requires at least one opset_import (ONNX IR>=3). "
          "Expected: add an opset_import for every operator domain used by the model",
          e.ir_version);
      },
      [](const LoadError::SubgraphInputShadowsInitializer& e) {
        return fmt::format(
          "illegal ONNX model: initializer '{0}' in an outer graph is shadowed by a subgraph input "
          "of the same name. RULES #1: this runtime does not permit ambiguous initializer/subgraph "
          "binding. Expected: rename the subgraph formal input or the outer initializer",
          e.tensor);
      },
      [](const LoadError::GraphOutputMissingProducer& e) {
        return fmt::format(
          "illegal ONNX model: graph output '{0}' has no producer in its graph. RULES #1: every "
          "output must be a graph input, initializer, or node output in the same scope. Expected: "
          "produce '{0}' locally or declare it as an input/initializer",
          e.tensor);
      },
      [](const LoadError::ExternalDataNotFound& e) {
        return fmt::format(
          "external data file not found: {0}",
          lossy_utf8(e.path.native()));
      },
      [](const LoadError::ExternalDataPath& e) {
        return fmt::format(
          "external data path rejected ({0}): {1}",
          e.reason, e.path);
      },
      [](const LoadError::Mmap& e) {
        return fmt::format(
          "weight mmap failed: {0}",
          e.message);
      },
      [](const LoadError::EpContext& e) {
        return fmt::format(
          "EPContext node error: {0}",
          e.message);
      },
      [](const LoadError::EpContextPath& e) {
        return fmt::format(
          "EPContext external path rejected ({0}): {1}",
          e.reason, e.path);
      },
      [](const LoadError::GraphBuild& e) {
        return fmt::format(
          "graph construction failed: {0}",
          e.message);
      },
      [](const LoadError::RecursiveFunction& e) {
        return fmt::format(
          "illegal ONNX model: model-local function {0} is recursive (call chain: {1}). RULES #1: "
          "ONNX function bodies may reference other model-local functions but MUST NOT be recursive "
          "— inlining cannot terminate. Expected: break the cycle so no function transitively calls "
          "itself",
          e.function, e.chain);
      },
      [](const LoadError::FunctionArityMismatch& e) {
        return fmt::format(
          "illegal ONNX model: call to model-local function {0} at node {1} passes {2} {3}(s) but "
          "the function declares only {4}. RULES #1: a function call may omit trailing optional "
          "{3}s but must not supply more than are declared. Expected: remove the extra {3}(s) or "
          "fix the function signature",
          e.function, e.node, e.actual, e.kind, e.formal);
      },
      [](const LoadError::MissingRequiredFunctionAttribute& e) {
        return fmt::format(
          "illegal ONNX model: call to model-local function {0} at node {1} is missing required "
          "attribute '{2}', and the function declares no default for it. RULES #1: an attribute "
          "listed in FunctionProto.attribute has no default and must be supplied at every call "
          "site. Expected: set '{2}' on the call node, or give the function a default via "
          "attribute_proto",
          e.function, e.node, e.attribute);
      },
      [](const LoadError::UnsupportedDataType& e) {
        return fmt::format(
          "unsupported ONNX data_type {0} at {1}",
          e.raw, e.context);
      },
      [](const LoadError::ShapeInference& e) {
        return fmt::format(
          "shape inference failed: {0}",
          e.error.display());
      },
      [](const LoadError::Ir& e) { return e.error.display(); },
  }, v);
  // clang-format on
}

}  // namespace dovra::loader
