// The bodies of If, Loop and Scan nodes run on child executors: built on
// first use, kept per (node, attribute), specialised per concrete input
// signature (the four most recently used), fed with their formal inputs by
// position and with the outer values they read by name.
//
// Outer values and formal inputs reach the body as borrowed, read-only
// buffers wherever the value has a host buffer of its own, so a body run
// copies nothing of what it only reads; a child never donates a borrowed
// buffer in place.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"
#include "dovra-session/runtime_value.hpp"

namespace dovra::session {

// The concrete form of one bound value a variant was built for.
struct InputSignature {
  std::vector<uint64_t> dims;
  ir::DataType dtype = ir::DataType::Undefined;
  bool sequence = false;
  friend bool operator==(const InputSignature&, const InputSignature&) = default;
};

struct SubgraphVariant {
  std::unique_ptr<Executor> executor;
  std::vector<InputSignature> signature;
};

struct ChildExecutorEntry {
  std::string name;  // "node#{}/{}"
  ir::Graph templ;
  std::vector<std::string> formal_inputs;
  std::vector<std::string> captured;  // ascending byte order
  std::vector<std::string> bound_names;  // formal inputs, then captured
  std::vector<SubgraphVariant> variants;  // least recently used first
  std::map<std::string, uint64_t> opset_imports;
  std::shared_ptr<const loader::WeightStore> weights;
  std::shared_ptr<ep::ExecutionProvider> provider;
  uint64_t builds = 0;
  uint64_t runs = 0;
  bool early_release = false;
};

inline constexpr size_t kMaxSubgraphVariants = 4;

struct ChildExecutorCache {
  std::map<ir::SubgraphKey, ChildExecutorEntry> entries;
};

// One body about to run: the outer values it reads, taken once for every
// run of the body within one execution of its node.
struct SubgraphCall {
  ir::NodeId node;
  std::string attribute;
  std::unordered_map<std::string, RuntimeValue> captured_values;
  // The body executor that the last run_subgraph of this call ran; spent
  // results go back to it.
  mutable Executor* last_body = nullptr;
};

// A formal input handed to a body run: a tensor or a sequence, borrowed.
struct BoundRef {
  const Tensor* tensor = nullptr;
  const SequenceValue* sequence = nullptr;
};
inline BoundRef bound(const RuntimeValue& v) { return {v.tensor(), v.sequence()}; }
inline BoundRef bound(const Tensor& t) { return {&t, nullptr}; }

SessionResult<SubgraphCall> prepare_subgraph(Executor& ex, ir::NodeId node, std::string_view attribute,
                                             const ResolvedShapes& resolved, const RunBindings& bindings);
// The body's graph outputs in output order.
SessionResult<std::vector<RuntimeValue>> run_subgraph(Executor& ex, const SubgraphCall& call,
                                                      std::span<const BoundRef> formal);

// A standalone host tensor with the value's current contents.
SessionResult<Tensor> materialize_executor_value(const Executor& ex, ir::ValueId value, const ResolvedShapes& resolved,
                                                 const RunBindings& bindings);
// The value as a body reads it: a tensor over the value's own host buffer
// where it has one (valid until the value is written again), else a copy;
// a sequence shares its elements.
SessionResult<RuntimeValue> borrow_executor_value(const Executor& ex, ir::ValueId value, const ResolvedShapes& resolved,
                                                  const RunBindings& bindings);
// Writes a body's result as the value's contents: a tensor's bytes into the
// value's buffer (or its output binding), a sequence into the run's table.
SessionResult<void> store_executor_value(Executor& ex, ir::ValueId value, const RuntimeValue& source,
                                         ResolvedShapes& resolved, const RunBindings& bindings);

// Hands spent body results back to the body executor that made them:
// result i (of the call's last run, or an earlier one) gives its buffer to
// body output i for the body's next run, so a loop alternates between a
// few buffers instead of allocating per iteration. Results it cannot take
// (borrowed, sequences, not of the output's size) are just dropped; the
// entries of `spent` are left empty either way.
void recycle_body_results(const SubgraphCall& call, std::span<RuntimeValue> spent);

// Gives the entry and every executor below it the step-wise release setting.
void propagate_release_setting(ChildExecutorEntry& entry, bool setting);

}  // namespace dovra::session
