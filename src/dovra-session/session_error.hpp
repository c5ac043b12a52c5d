// The one error of the runtime session.
//
// Errors of the layers below travel inside it unchanged and keep their own
// texts; every other variant carries a fixed text that users read, so the
// display forms here are exact. The alternatives keep their declared order:
// `index()` is the variant number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovra-ep-api/ep_error.hpp"
#include "dovra-ir/errors.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-memory/shape_overflow.hpp"
#include "dovra-optimizer/pass_error.hpp"
#include "dovra-shape-inference/infer_error.hpp"
#include "dovra-support/box.hpp"
#include "dovra-support/result.hpp"

namespace dovra::session {

// The opset a node resolves to, or none when the model declares no import
// for its domain.
struct ResolvedOpset {
  struct Known { uint64_t version = 0; };
  struct Undeclared {};
  std::variant<Known, Undeclared> v;
  static ResolvedOpset known(uint64_t version) { return {Known{version}}; }
};
void debug_write(std::string& out, const ResolvedOpset& o);

using Shape = std::vector<uint64_t>;

struct SessionError {
  struct NotInitialized {};
  struct InputNotFound { std::string name; };
  struct UnknownOption { std::string key; };
  struct InvalidOption { std::string key, value, expected; };
  struct NoModelSource {};
  struct ExecutionProviderUnavailable { std::string text; };
  struct HeterogeneousPlacementRequired { std::string unsupported_nodes; };
  struct HeterogeneousExecutionUnsupported { std::string placement_summary; };
  struct UnsupportedOp {
    std::string op_type, domain, node;
    ResolvedOpset opset;
    std::string reason, execution_providers;
  };
  struct DynamicShape { std::string value; };
  struct SymbolConflict { std::string symbol; uint64_t first = 0, second = 0; };
  struct RankMismatch { std::string name; uint64_t expected = 0, got = 0; };
  // `why`, when known, names what left the shape open (an input whose
  // contents the run could not read, or the operator's attributes).
  struct UnresolvedShape { std::string value, op; std::string why{}; };
  struct ExecutionProviderArtifactsPending {
    std::string provider; uint64_t executor = 0, readiness_epoch = 0; std::string reason;
  };
  struct ExecutionProviderArtifactFinalizationFailed {
    std::string provider; uint64_t executor = 0, readiness_epoch = 0; std::string reason;
  };
  struct ExecutionProviderArtifactRollbackFailed {
    support::Box<SessionError> build;
    ep::EpError rollback;
  };
  struct ShapeOverflow { std::string value; Shape dims; };
  struct ExternalBuffer { std::string binding, reason; };
  struct OutputShapeCountMismatch { std::string op; uint64_t expected = 0, got = 0; };
  struct RuntimeBroadcastIncompatible {
    std::string node, domain, op_type; std::vector<Shape> input_shapes;
  };
  struct DtypeMismatch { std::string name, expected, got; };
  // `expected` holds the declared sizes only when every declared dim is
  // static; `declared` writes the declared dims with symbols by name.
  struct ShapeMismatch { std::string name; Shape expected, got; std::string declared{}; };
  struct Internal { std::string text; };
  // A kernel refused the inputs the run gave it (their values, not a fault
  // of the executor); the text names the node and its operands.
  struct KernelRefused { std::string text; };
  struct SequenceOp { std::string op, reason; };
  struct ControlFlow { std::string op, reason; };
  struct DanglingEpContext { std::optional<std::string> source_key, partition_name; };
  struct EpContextMixedNodeVersion {
    std::string op_type, node, domain; uint64_t node_version = 0; std::string graph_version;
  };
  struct Load { loader::LoadError error; };
  struct Ep { ep::EpError error; };
  struct Ir { ir::IrError error; };
  struct Graph { ir::GraphError error; };
  // A graph pass failed; its text is the pass error's own.
  struct Optimize { optimizer::PassError error; };
  struct ShapeInfer { shape_inference::InferError error; };
  // The activations of a fully declared graph cannot fit the process.
  struct ActivationMemory { uint64_t needed = 0, limit = 0; };

  std::variant<NotInitialized, InputNotFound, UnknownOption, InvalidOption, NoModelSource,
               ExecutionProviderUnavailable, HeterogeneousPlacementRequired,
               HeterogeneousExecutionUnsupported, UnsupportedOp, DynamicShape, SymbolConflict,
               RankMismatch, UnresolvedShape, ExecutionProviderArtifactsPending,
               ExecutionProviderArtifactFinalizationFailed,
               ExecutionProviderArtifactRollbackFailed, ShapeOverflow, ExternalBuffer,
               OutputShapeCountMismatch, RuntimeBroadcastIncompatible, DtypeMismatch,
               ShapeMismatch, Internal, KernelRefused, SequenceOp, ControlFlow, DanglingEpContext,
               EpContextMixedNodeVersion, Load, Ep, Ir, Graph, Optimize, ShapeInfer, ActivationMemory>
      v;

  static SessionError internal(std::string text) { return {Internal{std::move(text)}}; }
  // A provider failure that the session reports as a failed kernel.
  static SessionError kernel_failed(std::string text) {
    return {Ep{ep::EpError::kernel_failed(std::move(text))}};
  }

  // Component errors convert implicitly so DOVRA_TRY can carry them up.
  SessionError(loader::LoadError e) : v(Load{std::move(e)}) {}
  SessionError(ep::EpError e) : v(Ep{std::move(e)}) {}
  SessionError(ir::IrError e) : v(Ir{std::move(e)}) {}
  SessionError(ir::GraphError e) : v(Graph{std::move(e)}) {}
  SessionError(shape_inference::InferError e) : v(ShapeInfer{std::move(e)}) {}
  SessionError(optimizer::PassError e) : v(Optimize{std::move(e)}) {}
  SessionError(memory::ShapeOverflow e) : v(ShapeOverflow{std::move(e.value), std::move(e.dims)}) {}
  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, SessionError> && std::is_constructible_v<decltype(v), V&&>)
  SessionError(V&& alt) : v(std::forward<V>(alt)) {}

  template <class V>
  const V* get_if() const { return std::get_if<V>(&v); }

  // Declared here, defaulted in the source file: the variant's copy, move and
  // destroy tables are then built once instead of in every file that
  // passes this error along.
  SessionError(const SessionError&);
  SessionError(SessionError&&) noexcept;
  SessionError& operator=(const SessionError&);
  SessionError& operator=(SessionError&&) noexcept;
  ~SessionError();

  std::string display() const;
  std::string debug() const;
};
void debug_write(std::string& out, const SessionError& e);

template <class T>
using SessionResult = support::Result<T, SessionError>;

}  // namespace dovra::session
