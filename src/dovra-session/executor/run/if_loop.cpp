#include <fmt/format.h>

#include <cstring>

#include "dovra-session/executor/plan/node_kinds.hpp"
#include "dovra-session/executor/run/child_executors.hpp"
#include "dovra-session/executor/run/control_flow.hpp"
#include "dovra-session/executor/run/control_flow_support.hpp"
#include "dovra-session/executor/run/run_profile.hpp"
#include "dovra-session/executor/run/scan_accumulation.hpp"
#include "dovra-session/executor/run/sequence_sharing.hpp"
#include "dovra-session/executor/build/build_checks.hpp"
#include "dovra-session/view_geometry.hpp"

namespace dovra::session {

namespace {

SessionError control_flow(std::string_view op, std::string reason) {
  return SessionError{SessionError::ControlFlow{std::string(op), std::move(reason)}};
}

std::string_view type_name(ir::DataType t) { return ir::data_type_name(t); }

// A body holding a random-number operator computes afresh on every run.
bool holds_random_op(const ir::Graph& g) {
  bool found = false;
  g.nodes.for_each([&](const ir::Node& n) { found = found || is_random_op(n.op_type); });
  for (const auto& [_, nested] : g.subgraphs) found = found || holds_random_op(nested);
  return found;
}

size_t formal_count(const ir::Graph& g) {
  size_t n = 0;
  for (ir::ValueId in : g.inputs)
    if (!g.initializers.contains(in)) ++n;
  return n;
}

SessionResult<Tensor> read_input(const Executor& ex, ir::ValueId v, const ResolvedShapes& resolved,
                                 const RunBindings& bindings) {
  return materialize_executor_value(ex, v, resolved, bindings);
}

void forget_branch(Executor& ex, ir::NodeId node) {
  ControlFlowState& cf = ex.control_flow;
  auto it = cf.if_memo.find(node);
  if (it == cf.if_memo.end()) return;
  for (ir::ValueId out : it->second.outputs) cf.memo_outputs.erase(out);
  cf.if_memo.erase(it);
}

void remember_branch(Executor& ex, ir::NodeId node, bool then_branch, const std::vector<ir::ValueId>& outputs) {
  forget_branch(ex, node);
  ex.control_flow.if_memo.emplace(node, IfMemoEntry{then_branch, outputs});
  for (ir::ValueId out : outputs) ex.control_flow.memo_outputs.insert_or_assign(out, node);
}

}  // namespace

bool if_memo_holds(const Executor& ex, ir::NodeId node, bool then_branch, const ResolvedShapes& resolved) {
  auto it = ex.control_flow.if_memo.find(node);
  if (it == ex.control_flow.if_memo.end() || it->second.then_branch != then_branch) return false;
  const ValueTables& t = ex.buffers.values;
  for (ir::ValueId out : it->second.outputs) {
    const std::vector<uint64_t>* dims = resolved.get(out);
    const ep::DeviceBuffer* held = t.buffers.get(out);
    const std::vector<uint64_t>* shape = t.shapes.get(out);
    if (dims == nullptr || held == nullptr || shape == nullptr || *shape != *dims) return false;
    if (held->ownership() == ep::BufferOwnership::Borrowed || t.views.contains(out) || t.tensors.contains(out)) return false;
  }
  return true;
}

SessionResult<void> execute_if(Executor& ex, size_t step_index, ResolvedShapes& resolved, const RunBindings& bindings) {
  const ir::NodeId id = ex.plan.steps[step_index].node;
  const ir::Node& node = ex.plan.graph.node(id);
  const std::vector<ir::ValueId>& outputs = node.outputs;
  auto then_it = ex.plan.graph.subgraphs.find(ir::SubgraphKey{id, "then_branch"});
  if (then_it == ex.plan.graph.subgraphs.end()) return support::err(control_flow("If", "missing required 'then_branch' subgraph"));
  auto else_it = ex.plan.graph.subgraphs.find(ir::SubgraphKey{id, "else_branch"});
  if (else_it == ex.plan.graph.subgraphs.end()) return support::err(control_flow("If", "missing required 'else_branch' subgraph"));
  const size_t then_n = formal_count(then_it->second), else_n = formal_count(else_it->second);
  if (then_n != 0 || else_n != 0)
    return support::err(control_flow("If", fmt::format("branch subgraphs must declare zero formal inputs, but then_branch has {} and else_branch has {}", then_n, else_n)));
  DOVRA_TRY(check_if_branch_outputs(ex.plan.graph, node));
  if (node.inputs.empty() || !node.inputs[0]) return support::err(control_flow("If", "missing required 'cond' input"));
  Tensor cond = DOVRA_TRY(read_input(ex, *node.inputs[0], resolved, bindings));
  if (cond.dtype() != ir::DataType::Bool)
    return support::err(SessionError::DtypeMismatch{"If cond", "Bool", std::string(type_name(cond.dtype()))});
  std::optional<bool> taken = read_scalar_bool(cond);
  if (!taken)
    return support::err(control_flow("If", fmt::format("'cond' must be a BOOL scalar or single-element tensor, got shape {}", dims_text(cond.shape()))));
  if (if_memo_holds(ex, id, *taken, resolved)) return support::ok;
  const std::string attribute = *taken ? "then_branch" : "else_branch";
  const ir::Graph& branch = *taken ? then_it->second : else_it->second;
  const bool constant = subgraph_reads_no_outer_values(branch) && !holds_random_op(branch);
  PhaseSpan prepare_timing("execif.prepare_subgraph");
  SubgraphCall call = DOVRA_TRY(prepare_subgraph(ex, id, attribute, resolved, bindings));
  prepare_timing.finish();
  std::vector<RuntimeValue> results;
  {
    PhaseSpan run_timing("execif.run_subgraph");
    results = DOVRA_TRY(run_subgraph(ex, call, {}));
  }
  if (results.size() != outputs.size())
    return support::err(SessionError::OutputShapeCountMismatch{"If/" + attribute, outputs.size(), results.size()});
  {
    PhaseSpan timing("execif.store_output");
    for (size_t i = 0; i < outputs.size(); ++i) DOVRA_TRY(store_executor_value(ex, outputs[i], results[i], resolved, bindings));
  }
  // The branch's next run writes into the same buffers.
  recycle_body_results(call, results);
  if (constant) remember_branch(ex, id, *taken, outputs);
  else forget_branch(ex, id);
  return support::ok;
}

namespace {

struct LoopShape {
  size_t carried = 0;       // N
  size_t scan_outputs = 0;  // K
};

// The body's declared types against the node's, before anything runs.
SessionResult<void> check_loop_body(const ir::Graph& body, LoopShape shape, std::span<const RuntimeValue> initial) {
  const size_t n = shape.carried, k = shape.scan_outputs;
  std::vector<ir::ValueId> formal;
  for (ir::ValueId in : body.inputs)
    if (!body.initializers.contains(in)) formal.push_back(in);
  if (formal.size() != n + 2)
    return support::err(control_flow("Loop", fmt::format("body declares {} formal input(s), expected {}", formal.size(), n + 2)));
  if (body.outputs.size() != n + k + 1)
    return support::err(control_flow("Loop", fmt::format("body declares {} output(s), expected {}", body.outputs.size(), n + k + 1)));
  auto declared = [&](ir::ValueId v) -> std::optional<ir::DataType> {
    const ir::Value* value = body.try_value(v);
    if (value == nullptr || !body.has_declared_dtype(v) || value->dtype == ir::DataType::Undefined) return std::nullopt;
    return value->dtype;
  };
  const ir::DataType want[2] = {ir::DataType::Int64, ir::DataType::Bool};
  for (size_t i = 0; i < 2; ++i)
    if (auto t = declared(formal[i]); t && *t != want[i])
      return support::err(control_flow("Loop", fmt::format("body formal input {} must be {}, got {}", i, type_name(want[i]), type_name(*t))));
  if (auto t = declared(body.outputs[0]); t && *t != ir::DataType::Bool)
    return support::err(control_flow("Loop", fmt::format("body output 0 ('cond_out') must be Bool, got {}", type_name(*t))));
  for (size_t i = 0; i < n; ++i) {
    const StateSpec init = state_spec(initial[i]);
    if (init.sequence) continue;
    for (auto [what, id] : {std::pair<const char*, ir::ValueId>{"formal input", formal[i + 2]}, {"output", body.outputs[i + 1]}})
      if (auto t = declared(id); t && *t != init.dtype)
        return support::err(control_flow("Loop", fmt::format("loop-carried {} {} has dtype {}, but its initial value has dtype {}",
                                                             what, i, type_name(*t), type_name(init.dtype))));
  }
  return support::ok;
}

// Output 0's condition and the new carried values, checked against the
// signature the initial values gave. The replaced carried values take the
// new ones' places in `outputs`, to be handed back to the body.
SessionResult<bool> take_iteration(std::vector<RuntimeValue>& outputs, std::vector<RuntimeValue>& carried,
                                   std::span<const StateSpec> signature) {
  const Tensor* cond_out = outputs[0].tensor();
  std::optional<bool> cond = cond_out != nullptr ? read_scalar_bool(*cond_out) : std::nullopt;
  if (!cond)
    return support::err(SessionError::internal(fmt::format("Loop: body's first output 'cond_out' must be a BOOL scalar, got dtype {}",
                                                           type_name(cond_out != nullptr ? cond_out->dtype() : ir::DataType::Undefined))));
  for (size_t i = 0; i < carried.size(); ++i) {
    DOVRA_TRY(check_state_output("Loop", "loop-carried output", i, signature[i], outputs[i + 1]));
    std::swap(carried[i], outputs[i + 1]);
  }
  return *cond;
}

}  // namespace

SessionResult<void> execute_loop(Executor& ex, size_t step_index, ResolvedShapes& resolved, const RunBindings& bindings) {
  const ir::NodeId id = ex.plan.steps[step_index].node;
  const ir::Node& node = ex.plan.graph.node(id);
  const std::vector<std::optional<ir::ValueId>>& inputs = node.inputs;
  const std::vector<ir::ValueId>& outputs = node.outputs;
  std::optional<int64_t> trip;
  if (!inputs.empty() && inputs[0]) {
    Tensor m = DOVRA_TRY(read_input(ex, *inputs[0], resolved, bindings));
    if (m.dtype() != ir::DataType::Int64)
      return support::err(SessionError::DtypeMismatch{"Loop M", "Int64", std::string(type_name(m.dtype()))});
    trip = read_scalar_i64(m);
    if (!trip)
      return support::err(control_flow("Loop", fmt::format("'M' must be an INT64 scalar or single-element tensor, got shape {}", dims_text(m.shape()))));
  }
  std::optional<bool> cond;
  if (inputs.size() > 1 && inputs[1]) {
    Tensor c = DOVRA_TRY(read_input(ex, *inputs[1], resolved, bindings));
    if (c.dtype() != ir::DataType::Bool)
      return support::err(SessionError::DtypeMismatch{"Loop cond", "Bool", std::string(type_name(c.dtype()))});
    cond = read_scalar_bool(c);
    if (!cond)
      return support::err(control_flow("Loop", fmt::format("'cond' must be a BOOL scalar or single-element tensor, got shape {}", dims_text(c.shape()))));
  }
  LoopShape shape;
  shape.carried = inputs.size() < 3 ? 0 : inputs.size() - 2;
  std::vector<RuntimeValue> carried;
  carried.reserve(shape.carried);
  for (size_t i = 2; i < inputs.size(); ++i) {
    if (!inputs[i])
      return support::err(SessionError::internal(
          "Loop: an interior loop-carried input is omitted (empty), which ONNX does not allow — every v_initial must be provided"));
    carried.push_back(DOVRA_TRY(borrow_executor_value(ex, *inputs[i], resolved, bindings)));
  }
  if (outputs.size() < shape.carried)
    return support::err(SessionError::internal(fmt::format(
        "Loop: node declares {} output(s) but has {} loop-carried dependency(ies); outputs must be carried-finals followed by scan-outputs",
        outputs.size(), shape.carried)));
  shape.scan_outputs = outputs.size() - shape.carried;
  auto body_it = ex.plan.graph.subgraphs.find(ir::SubgraphKey{id, "body"});
  if (body_it == ex.plan.graph.subgraphs.end()) return support::err(control_flow("Loop", "missing required 'body' subgraph"));
  DOVRA_TRY(check_loop_body(body_it->second, shape, carried));
  std::vector<ScanOutputSpec> specs = DOVRA_TRY(loop_scan_output_specs(ex, node, body_it->second, shape.carried, resolved));
  std::vector<ScanAccumulator> accumulators(shape.scan_outputs);
  SubgraphCall call = DOVRA_TRY(prepare_subgraph(ex, id, "body", resolved, bindings));
  Tensor counter = DOVRA_TRY(scalar_i64_tensor(0));
  Tensor condition = DOVRA_TRY(scalar_bool_tensor(true));
  std::vector<StateSpec> signature;
  for (const RuntimeValue& v : carried) signature.push_back(state_spec(v));
  std::vector<BoundRef> formal(shape.carried + 2);
  for (int64_t i = 0; !(trip && *trip < 1) && cond.value_or(true);) {
    uint8_t counter_bytes[sizeof i];
    std::memcpy(counter_bytes, &i, sizeof i);
    DOVRA_TRY(counter.overwrite_bytes(counter_bytes));
    const uint8_t cond_byte = cond.value_or(true) ? 1 : 0;
    DOVRA_TRY(condition.overwrite_bytes(std::span<const uint8_t>(&cond_byte, 1)));
    formal[0] = bound(counter);
    formal[1] = bound(condition);
    for (size_t c = 0; c < carried.size(); ++c) formal[c + 2] = bound(carried[c]);
    std::vector<RuntimeValue> out = DOVRA_TRY(run_subgraph(ex, call, formal));
    const size_t expected = shape.carried + shape.scan_outputs + 1;
    if (out.size() != expected) return support::err(SessionError::OutputShapeCountMismatch{"Loop/body", expected, out.size()});
    cond = DOVRA_TRY(take_iteration(out, carried, signature));
    for (size_t j = 0; j < shape.scan_outputs; ++j) DOVRA_TRY(accumulators[j].append(out[shape.carried + 1 + j]));
    recycle_body_results(call, out);
    if (i == INT64_MAX) return support::err(control_flow("Loop", "iteration counter overflowed INT64"));
    ++i;
    if (trip && i >= *trip) break;
  }
  for (size_t i = 0; i < shape.carried; ++i) DOVRA_TRY(store_executor_value(ex, outputs[i], carried[i], resolved, bindings));
  // The final values wait in the body for the node's next execution.
  std::vector<RuntimeValue> spent;
  spent.push_back(RuntimeValue{RuntimeValue::Empty{}});  // cond_out's place
  for (RuntimeValue& value : carried) spent.push_back(std::move(value));
  recycle_body_results(call, spent);
  for (size_t j = 0; j < shape.scan_outputs; ++j) {
    HostTensorBytes stacked = DOVRA_TRY(finish_loop_scan_output(std::move(accumulators[j]), specs[j], j));
    DOVRA_TRY(write_result_tensor(ex, outputs[shape.carried + j], stacked, resolved, bindings));
  }
  return support::ok;
}

}  // namespace dovra::session
