#include "dovra-session/session_error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

using support::DebugStruct;
using support::DebugTuple;
using support::display_list;

namespace {

using E = SessionError;

std::string opset_text(const ResolvedOpset& o) {
  if (auto* k = std::get_if<ResolvedOpset::Known>(&o.v)) return std::to_string(k->version);
  return "<undeclared>";
}

std::string unsupported_hint(const E::UnsupportedOp& e) {
  std::string hint;
  if (std::holds_alternative<ResolvedOpset::Undeclared>(e.opset.v))
    hint = fmt::format("declare an opset_import for domain {} in the model, ", e.domain);
  hint +=
      "enable another EP that supports this operator and opset, convert or decompose the model "
      "operator, or file an dovra issue with the model details";
  return hint;
}

std::string optional_text(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", support::debug_str(*s)) : std::string("None");
}

std::string shapes_text(const std::vector<Shape>& shapes) {
  std::vector<std::string> parts;
  for (const Shape& s : shapes) parts.push_back(display_list(s));
  return display_list(parts);
}

}  // namespace

void debug_write(std::string& out, const ResolvedOpset& o) {
  if (auto* k = std::get_if<ResolvedOpset::Known>(&o.v)) {
    DebugTuple(out, "Known").field(k->version).finish();
  } else {
    out += "Undeclared";
  }
}

std::string SessionError::display() const {
  return std::visit(
      support::overloaded{
          [](const NotInitialized&) { return std::string("session not initialized"); },
          [](const InputNotFound& e) { return fmt::format("input not found: {}", e.name); },
          [](const UnknownOption& e) { return fmt::format("unknown session option: {}", e.key); },
          [](const InvalidOption& e) {
            return fmt::format("invalid value {} for session option {}: expected one of {}",
                               support::debug_str(e.value), support::debug_str(e.key), e.expected);
          },
          [](const NoModelSource&) {
            return std::string("no model source: set a path or bytes on the builder");
          },
          [](const ExecutionProviderUnavailable& e) {
            return fmt::format("execution provider unavailable: {}", e.text);
          },
          [](const HeterogeneousPlacementRequired& e) {
            return fmt::format(
                "CUDA execution required by TALVO_REQUIRE_CUDA=1, but CPU fallback is needed: {}",
                e.unsupported_nodes);
          },
          [](const HeterogeneousExecutionUnsupported& e) {
            return fmt::format(
                "the opt-in heterogeneous executor cannot run this graph or API safely: {}. The "
                "first #603 execution slice supports fully-static, tensor-only acyclic graphs "
                "through ordinary run/run_outputs; unset TALVO_HETERO for legacy whole-session "
                "CPU fallback",
                e.placement_summary);
          },
          [](const UnsupportedOp& e) {
            return fmt::format(
                "unsupported operator {}::{}: no available execution provider has a kernel; node "
                "{}, opset {}; decline reason: {}; consulted execution providers (priority "
                "order): {}. To fix: {}",
                e.domain, e.op_type, e.node, opset_text(e.opset), e.reason, e.execution_providers,
                unsupported_hint(e));
          },
          [](const DynamicShape& e) {
            return fmt::format(
                "value has a non-static (symbolic) shape and no binding to resolve it: {}",
                e.value);
          },
          [](const SymbolConflict& e) {
            return fmt::format("symbol {} bound to conflicting sizes {} and {} across bound inputs",
                               e.symbol, e.first, e.second);
          },
          [](const RankMismatch& e) {
            return fmt::format("input {}: rank mismatch (graph declares rank {}, got {})", e.name,
                               e.expected, e.got);
          },
          [](const UnresolvedShape& e) {
            std::string text = fmt::format("no inferred shape for value {} produced by op {}", e.value, e.op);
            return e.why.empty() ? text : fmt::format("{}: {}", text, e.why);
          },
          [](const ExecutionProviderArtifactsPending& e) {
            return fmt::format(
                "{} executor {} provider artifacts are pending at readiness epoch {}: {}; no "
                "kernel execution or capture was started",
                e.provider, e.executor, e.readiness_epoch, e.reason);
          },
          [](const ExecutionProviderArtifactFinalizationFailed& e) {
            return fmt::format(
                "{} executor {} provider-artifact finalization failed at readiness epoch {}: {}; "
                "no kernel execution or capture was started",
                e.provider, e.executor, e.readiness_epoch, e.reason);
          },
          [](const ExecutionProviderArtifactRollbackFailed& e) {
            return fmt::format(
                "session build failed: {}; exact provider-artifact rollback also failed: {}",
                e.build->display(), e.rollback.display());
          },
          [](const ShapeOverflow& e) {
            return fmt::format("shape element count overflows usize for value {} (dims {})",
                               e.value, display_list(e.dims));
          },
          [](const ExternalBuffer& e) {
            return fmt::format("external buffer for device binding '{}' cannot be used: {}",
                               e.binding, e.reason);
          },
          [](const OutputShapeCountMismatch& e) {
            return fmt::format("op {} produced {} data-dependent output shape(s) but has {} "
                               "output(s)",
                               e.op, e.got, e.expected);
          },
          [](const RuntimeBroadcastIncompatible& e) {
            return fmt::format(
                "runtime broadcast shape resolution failed for node {} ({}::{}): concrete input "
                "shapes {} are not broadcast-compatible, so no valid elementwise output shape "
                "exists. To fix: update the model or runtime inputs so each aligned dimension is "
                "equal or one of them is 1",
                e.node, e.domain, e.op_type, shapes_text(e.input_shapes));
          },
          [](const DtypeMismatch& e) {
            return fmt::format("input {}: dtype mismatch (expected {}, got {})", e.name,
                               e.expected, e.got);
          },
          [](const ShapeMismatch& e) {
            return fmt::format("input {}: shape mismatch (expected {}, got {})", e.name,
                               e.declared.empty() ? display_list(e.expected) : e.declared, display_list(e.got));
          },
          [](const Internal& e) { return fmt::format("internal executor error: {}", e.text); },
          [](const KernelRefused& e) { return e.text; },
          [](const SequenceOp& e) { return fmt::format("Sequence op {}: {}", e.op, e.reason); },
          [](const ControlFlow& e) {
            return fmt::format("control-flow op {}: {}", e.op, e.reason);
          },
          [](const DanglingEpContext& e) {
            return fmt::format(
                "EPContext reference node (main_context=0) has no matching primary (source={}, "
                "partition_name={})",
                optional_text(e.source_key), optional_text(e.partition_name));
          },
          [](const EpContextMixedNodeVersion& e) {
            return fmt::format(
                "EPContext export failed: operator {}::{} at node {} has in-memory IR version {}, "
                "but the graph-level opset_import for domain '{}' is {}. Why: Node.version "
                "supports mixed-opset graph rewrites in memory, but ONNX protobuf has no per-node "
                "version field, so writing this graph would silently claim the wrong operator "
                "version. How to fix: export before EP fusion, or disable the fusion for an "
                "export run",
                e.domain, e.op_type, e.node, e.node_version, e.domain, e.graph_version);
          },
          [](const Load& e) { return e.error.display(); },
          [](const Ep& e) { return e.error.display(); },
          [](const Ir& e) { return e.error.display(); },
          [](const Graph& e) { return e.error.display(); },
          [](const Optimize& e) { return e.error.display(); },
          [](const ShapeInfer& e) { return e.error.display(); },
          [](const ActivationMemory& e) {
            return fmt::format(
                "activation memory for the declared shapes needs {} bytes, more than the {} bytes this "
                "process may hold",
                e.needed, e.limit);
          },
      },
      v);
}

std::string SessionError::debug() const {
  std::string out;
  std::visit(
      support::overloaded{
          [&](const NotInitialized&) { out += "NotInitialized"; },
          [&](const InputNotFound& e) { DebugStruct(out, "InputNotFound").field("name", e.name).finish(); },
          [&](const UnknownOption& e) { DebugStruct(out, "UnknownOption").field("key", e.key).finish(); },
          [&](const InvalidOption& e) {
            DebugStruct(out, "InvalidOption").field("key", e.key).field("value", e.value)
                .field("expected", e.expected).finish();
          },
          [&](const NoModelSource&) { out += "NoModelSource"; },
          [&](const ExecutionProviderUnavailable& e) {
            DebugTuple(out, "ExecutionProviderUnavailable").field(e.text).finish();
          },
          [&](const HeterogeneousPlacementRequired& e) {
            DebugStruct(out, "HeterogeneousPlacementRequired")
                .field("unsupported_nodes", e.unsupported_nodes).finish();
          },
          [&](const HeterogeneousExecutionUnsupported& e) {
            DebugStruct(out, "HeterogeneousExecutionUnsupported")
                .field("placement_summary", e.placement_summary).finish();
          },
          [&](const UnsupportedOp& e) {
            DebugStruct(out, "UnsupportedOp").field("op_type", e.op_type).field("domain", e.domain)
                .field("node", e.node).field("opset", e.opset).field("reason", e.reason)
                .field("execution_providers", e.execution_providers).finish();
          },
          [&](const DynamicShape& e) { DebugStruct(out, "DynamicShape").field("value", e.value).finish(); },
          [&](const SymbolConflict& e) {
            DebugStruct(out, "SymbolConflict").field("symbol", e.symbol).field("first", e.first)
                .field("second", e.second).finish();
          },
          [&](const RankMismatch& e) {
            DebugStruct(out, "RankMismatch").field("name", e.name).field("expected", e.expected)
                .field("got", e.got).finish();
          },
          [&](const UnresolvedShape& e) {
            DebugStruct(out, "UnresolvedShape").field("value", e.value).field("op", e.op).finish();
          },
          [&](const ExecutionProviderArtifactsPending& e) {
            DebugStruct(out, "ExecutionProviderArtifactsPending").field("provider", e.provider)
                .field("executor", e.executor).field("readiness_epoch", e.readiness_epoch)
                .field("reason", e.reason).finish();
          },
          [&](const ExecutionProviderArtifactFinalizationFailed& e) {
            DebugStruct(out, "ExecutionProviderArtifactFinalizationFailed")
                .field("provider", e.provider).field("executor", e.executor)
                .field("readiness_epoch", e.readiness_epoch).field("reason", e.reason).finish();
          },
          [&](const ExecutionProviderArtifactRollbackFailed& e) {
            DebugStruct(out, "ExecutionProviderArtifactRollbackFailed").field("build", *e.build)
                .field("rollback", e.rollback).finish();
          },
          [&](const ShapeOverflow& e) {
            DebugStruct(out, "ShapeOverflow").field("value", e.value).field("dims", e.dims).finish();
          },
          [&](const ExternalBuffer& e) {
            DebugStruct(out, "ExternalBuffer").field("binding", e.binding).field("reason", e.reason)
                .finish();
          },
          [&](const OutputShapeCountMismatch& e) {
            DebugStruct(out, "OutputShapeCountMismatch").field("op", e.op)
                .field("expected", e.expected).field("got", e.got).finish();
          },
          [&](const RuntimeBroadcastIncompatible& e) {
            DebugStruct(out, "RuntimeBroadcastIncompatible").field("node", e.node)
                .field("domain", e.domain).field("op_type", e.op_type)
                .field("input_shapes", e.input_shapes).finish();
          },
          [&](const DtypeMismatch& e) {
            DebugStruct(out, "DtypeMismatch").field("name", e.name).field("expected", e.expected)
                .field("got", e.got).finish();
          },
          [&](const ShapeMismatch& e) {
            DebugStruct(out, "ShapeMismatch").field("name", e.name).field("expected", e.expected)
                .field("got", e.got).finish();
          },
          [&](const Internal& e) { DebugTuple(out, "Internal").field(e.text).finish(); },
          [&](const KernelRefused& e) { DebugTuple(out, "KernelRefused").field(e.text).finish(); },
          [&](const SequenceOp& e) {
            DebugStruct(out, "SequenceOp").field("op", e.op).field("reason", e.reason).finish();
          },
          [&](const ControlFlow& e) {
            DebugStruct(out, "ControlFlow").field("op", e.op).field("reason", e.reason).finish();
          },
          [&](const DanglingEpContext& e) {
            DebugStruct(out, "DanglingEpContext").field("source_key", e.source_key)
                .field("partition_name", e.partition_name).finish();
          },
          [&](const EpContextMixedNodeVersion& e) {
            DebugStruct(out, "EpContextMixedNodeVersion").field("op_type", e.op_type)
                .field("node", e.node).field("domain", e.domain)
                .field("node_version", e.node_version).field("graph_version", e.graph_version)
                .finish();
          },
          [&](const Load& e) { DebugTuple(out, "Load").field(e.error).finish(); },
          [&](const Ep& e) { DebugTuple(out, "Ep").field(e.error).finish(); },
          [&](const Ir& e) { DebugTuple(out, "Ir").field(e.error).finish(); },
          [&](const Graph& e) { DebugTuple(out, "Graph").field(e.error).finish(); },
          [&](const Optimize& e) { DebugTuple(out, "Optimize").field(e.error).finish(); },
          [&](const ShapeInfer& e) { DebugTuple(out, "ShapeInfer").field(e.error).finish(); },
          [&](const ActivationMemory& e) {
            DebugStruct(out, "ActivationMemory").field("needed", e.needed).field("limit", e.limit).finish();
          },
      },
      v);
  return out;
}

void debug_write(std::string& out, const SessionError& e) { out += e.debug(); }

SessionError::SessionError(const SessionError&) = default;
SessionError::SessionError(SessionError&&) noexcept = default;
SessionError& SessionError::operator=(const SessionError&) = default;
SessionError& SessionError::operator=(SessionError&&) noexcept = default;
SessionError::~SessionError() = default;

}  // namespace dovra::session
