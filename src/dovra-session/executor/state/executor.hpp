// The per-graph executor, as sub-records a function can take one at a time:
// who it is to its provider, the graph and the plan derived from it, the
// memory it holds, what one run leaves behind, its switches and its decode
// memos.
//
// The build lays every field down; node dispatch and the run loop change the
// buffers, the kernel cache and the steps' kernel keys. Sub-records that
// hold resources are declared in the order they are released: the kernels
// (in the plan) go first, then the value buffers (which may borrow the
// weight store's bytes), then the weight store, and the provider last.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-loader/weight_store.hpp"
#include "dovra-session/executor/state/artifact_readiness.hpp"
#include "dovra-session/executor/state/capture_classifier.hpp"
#include "dovra-session/executor/state/control_flow_state.hpp"
#include "dovra-session/executor/state/decode_memo_records.hpp"
#include "dovra-session/executor/state/kernel_cache.hpp"
#include "dovra-session/executor/state/pending_prefetches.hpp"
#include "dovra-session/executor/state/plan_step.hpp"
#include "dovra-session/executor/state/residency_plan.hpp"
#include "dovra-session/executor/state/sequence_tables.hpp"
#include "dovra-session/executor/state/step_frame.hpp"
#include "dovra-session/executor/state/switches.hpp"
#include "dovra-session/executor/state/value_tables.hpp"

namespace dovra::session {

using DeclaredShapes = ValueMap<std::vector<ir::Dim>>;
using DeclaredTypes = ValueMap<ir::DataType>;

// Scratch memory a kernel asked for, kept for the lifetime it named.
struct WorkspaceRecord {
  std::optional<ep::ProviderWorkspace> allocation;
};

// Workspace a parent executor lends to a child for its body.
struct LentWorkspace {
  std::byte* data = nullptr;
  uint64_t bytes = 0;
};

// What the last measured activation memory plan found; a report only, the
// executor's own buffers are not placed by it.
struct ActivationPlanSummary {
  bool complete = false;  // false when some value's size was not known
  uint64_t peak_bytes = 0;
  uint64_t naive_bytes = 0;
  double savings_ratio = 0.0;
  uint64_t num_slots = 0;
  uint64_t assignments = 0;
  uint64_t view_edges = 0;
  uint64_t unknown_sizes = 0;
  friend bool operator==(const ActivationPlanSummary&, const ActivationPlanSummary&) = default;
};

// How the last activation plan request ended; `NotComputed` leaves the
// previous summary in place.
enum class ActivationPlanStatus : uint8_t { Incomplete = 0, Complete = 1, NotComputed = 2 };

// Who the executor is to its provider: the provider itself, the executor's
// process-unique id, the artifact identity and scope presented to the
// provider, the artifact readiness answer and the device validation state.
struct ExecutorIdentity {
  std::shared_ptr<ep::ExecutionProvider> provider;
  uint64_t id = 0;
  ep::ExecutorArtifactId artifacts;
  // The identity presented to the provider for artifacts; fixed at build.
  ep::PrivateSessionScope scope;
  // The provider's artifact answer for the current readiness epoch.
  ProviderArtifactCell readiness;
  // Device validation with the provider: the executor's owner registration
  // and the token of a scope that no run has consumed yet.
  std::optional<ep::ValidationRegistration> validation_registration;
  std::optional<ep::U64Pair> validation_token;
  // Set once the build succeeded: the provider may hold artifacts for
  // `artifacts` until the executor goes.
  bool provider_artifacts_live = false;
};

// The placed graph, what the build declared about its values, and the plan:
// one step per node, the steps' kernels and the tables that name values.
// What a run's kernel compile plan pass counted, for its phase record.
struct KernelPlanCounts {
  uint64_t plan_len = 0;
  uint64_t compiled_nodes = 0;
  uint64_t skipped_control_flow = 0;
  uint64_t skipped_sequence = 0;
  uint64_t skipped_unresolved = 0;
  uint64_t cache_entries_before = 0;
  uint64_t cache_entries_after = 0;
  friend bool operator==(const KernelPlanCounts&, const KernelPlanCounts&) = default;
};

// A run's pass that found every kernel in place, on a graph without
// symbols: later runs resolve the same shapes, so while no step obtains a
// kernel and the cache evicts nothing the pass would find the same again.
struct SettledCompilePlan {
  KernelPlanCounts counts;
  uint64_t kernel_revision = 0;
  uint64_t cache_evictions = 0;
};

struct ExecutorPlan {
  ir::Graph graph;
  DeclaredShapes declared_shapes;
  // Values whose shape the model leaves unknown (not even the rank): their
  // entry in declared_shapes means nothing, and each run takes their dims
  // from the fed tensor or from the producing step.
  ValueSet undeclared_shapes;
  DeclaredTypes declared_types;
  // Values whose declared type is the loader's placeholder because inference
  // left them open; the first step that infers one settles it everywhere.
  ValueSet unsettled_types;
  // What the last shape inference over `graph` left without a type,
  // ascending; none when unknown. Read by the build only.
  std::optional<std::vector<ir::ValueId>> inference_unresolved;
  std::vector<PlanStep> steps;
  std::unordered_map<std::string, ir::ValueId> input_names;
  std::vector<ir::ValueId> runtime_inputs;  // graph inputs that are not initializers
  std::unordered_map<std::string, ir::ValueId> value_names;
  ValueSet control_flow_outputs;
  ValueSet sequence_values;
  std::vector<ir::ValueId> planned_values;  // the declared-shape table's keys
  // The planned values a run sizes buffers for, in planned order: no
  // initializer and no sequence value among them.
  struct SizedValue {
    ir::ValueId value;
    bool graph_input = false;
  };
  std::vector<SizedValue> sized_values;
  // Optional per-step policies handed to kernel creation.
  StepRangeTables step_range_tables;
  // Symbols unsafe to freeze into a captured device graph; a node touching
  // none of them is capture-safe.
  SymbolSet disqualifying_symbols;
  bool has_symbols = false;
  KernelCache kernel_cache;
  // One frame per step: its kernel key and what it kept from its last run.
  std::vector<StepFrame> frames;
  // Counts every kernel a step obtained, by the step or the compile plan.
  uint64_t kernel_revision = 0;
  // The last run's compile plan pass while it may stand for the next ones.
  std::optional<SettledCompilePlan> settled_compile;
};

// The memory the executor holds: the weights and their residency, the value
// buffers, and scratch memory kernels asked for.
// A buffer handed back to the executor for `value`, returned to the value
// table before the next run. `dims` are those it is sized for, when known:
// the value keeps it while its dims stay the same.
struct PendingRelease {
  ir::ValueId value;
  ep::DeviceBuffer buffer;
  std::optional<std::vector<uint64_t>> dims;
};

struct ExecutorBuffers {
  std::shared_ptr<const loader::WeightStore> weights;
  // Weight residency from the build: lazy handles with the QMoE expert
  // splits, the residency plan over those splits, and the placement list
  // (only when the provider's artifacts ask for it).
  LazyWeightHandles lazy_weights;
  std::vector<WeightPlacementEntry> weight_placements;
  ResidencyPlan residency_plan;
  ValueTables values;  // buffers, shapes, views, tensors
  // The run's sequences and the allocations values share with elements.
  SequenceTables sequences;
  WorkspaceRecord step_workspace;
  WorkspaceRecord session_workspace;
  // Set together when a parent lends its workspace to this (child) executor.
  std::optional<LentWorkspace> enclosing_preparation;
  bool lent_workspace = false;
  std::vector<PendingRelease> pending_releases;  // a stack: the last handed back returns first
};

// What a run leaves for the next run and for callers to read.
struct RunTables {
  // Lists the steps fill and empty, reused from step to step.
  StepScratch scratch;
  // Written only by run_activation_memory_plan; empty until a run measured
  // one. A graph without an order sets the status and keeps the summary.
  std::optional<ActivationPlanSummary> activation_plan;
  ActivationPlanStatus activation_plan_status = ActivationPlanStatus::NotComputed;
  PendingPrefetches prefetches;
};

// The decode memos (switches: `memo_enabled`, `memo_verify`) and the shapes
// kept to spare the next resolution its allocations.
struct DecodeMemos {
  DecodeMemoState state = DecodeMemoState::None;
  std::optional<DecodePlanMemo> decode_memo;
  std::optional<SymbolBindings> symbol_snapshot;  // of the last eligible run
  // The resolved shapes of the last eligible run and of the last other run,
  // kept so the next resolution reuses their allocations.
  ResolvedShapes replay_shapes;
  ResolvedShapes last_resolved;
  std::optional<DispatchMemoRecord> dispatch_memo;
  bool dispatch_replay_disabled = false;
  uint32_t dispatch_replay_failures = 0;
  DecodeMemoCounters counters;
};

struct Executor {
  ExecutorIdentity identity;
  ExecutorBuffers buffers;
  ExecutorPlan plan;
  RunTables run;
  ExecutorSwitches switches;
  DecodeMemos memo;
  // Last, so the child executors go before anything of their parent.
  ControlFlowState control_flow;

  Executor() = default;
  Executor(Executor&&) = default;
  Executor& operator=(Executor&&) = delete;
  // Settles the provider's deferred work and hands everything back before
  // the fields go (executor_teardown.cpp); a moved-from executor does nothing.
  ~Executor();
};

}  // namespace dovra::session
