#include <fmt/format.h>

#include "dovra-session/executor/run/child_executors.hpp"
#include "dovra-session/executor/run/control_flow.hpp"
#include "dovra-session/executor/run/control_flow_support.hpp"
#include "dovra-session/executor/run/scan_accumulation.hpp"

namespace dovra::session {

namespace {

SessionError scan_error(std::string reason) { return SessionError{SessionError::ControlFlow{"Scan", std::move(reason)}}; }

// The node's attributes, read and checked before any input is touched.
struct ScanAttributes {
  ScanCounts counts;
  std::vector<int64_t> input_axes, input_directions, output_axes, output_directions;
};

SessionResult<ScanAttributes> read_scan_attributes(const ir::Node& node) {
  ScanAttributes a;
  auto n_attr = node.attributes.find("num_scan_inputs");
  const int64_t* n = n_attr == node.attributes.end() ? nullptr : n_attr->second.as_int();
  if (n == nullptr) return support::err(scan_error("required attribute 'num_scan_inputs' is missing or not an INT"));
  if (*n < 1) return support::err(scan_error(fmt::format("'num_scan_inputs' must be a positive INT, got {}", *n)));
  a.counts.scan_inputs = static_cast<size_t>(*n);
  if (node.inputs.size() < a.counts.scan_inputs)
    return support::err(scan_error(fmt::format("node has {} input(s) but num_scan_inputs={}", node.inputs.size(), *n)));
  a.counts.states = node.inputs.size() - a.counts.scan_inputs;
  if (node.outputs.size() < a.counts.states)
    return support::err(scan_error(fmt::format("declares {} output(s) but has {} state variable(s)", node.outputs.size(), a.counts.states)));
  a.counts.scan_outputs = node.outputs.size() - a.counts.states;
  a.input_axes = DOVRA_TRY(scan_ints_attribute(node, "scan_input_axes", a.counts.scan_inputs, 0));
  a.input_directions = DOVRA_TRY(scan_ints_attribute(node, "scan_input_directions", a.counts.scan_inputs, 0));
  a.output_axes = DOVRA_TRY(scan_ints_attribute(node, "scan_output_axes", a.counts.scan_outputs, 0));
  a.output_directions = DOVRA_TRY(scan_ints_attribute(node, "scan_output_directions", a.counts.scan_outputs, 0));
  for (auto [name, values] : {std::pair<const char*, const std::vector<int64_t>*>{"scan_input_directions", &a.input_directions},
                              {"scan_output_directions", &a.output_directions}})
    for (size_t i = 0; i < values->size(); ++i)
      if ((*values)[i] != 0 && (*values)[i] != 1)
        return support::err(scan_error(fmt::format("{}[{}] must be 0 (forward) or 1 (reverse), got {}", name, i, (*values)[i])));
  return a;
}

// The scan axes normalised against each input's rank, and the common length.
SessionResult<uint64_t> scan_length(std::span<const RuntimeValue> inputs, std::vector<int64_t>& axes) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor* t = inputs[i].tensor();
    if (t == nullptr) return support::err(scan_error(fmt::format("scan input {} is not a tensor", i)));
    const int64_t rank = static_cast<int64_t>(t->shape().size());
    const int64_t a = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (a < 0 || a >= rank)
      return support::err(scan_error(fmt::format("scan_input_axes[{}]={} is out of range for input rank {}", i, axes[i], rank)));
    axes[i] = a;
  }
  const uint64_t length = inputs[0].tensor()->shape()[static_cast<size_t>(axes[0])];
  for (size_t i = 0; i < inputs.size(); ++i) {
    const uint64_t own = inputs[i].tensor()->shape()[static_cast<size_t>(axes[i])];
    if (own != length)
      return support::err(scan_error(fmt::format(
          "scan input {} has scan-axis length {}, but the first scan input has {}; all scan inputs must agree", i, own, length)));
  }
  return length;
}

}  // namespace

SessionResult<void> execute_scan(Executor& ex, size_t step_index, ResolvedShapes& resolved, const RunBindings& bindings) {
  const ir::NodeId id = ex.plan.steps[step_index].node;
  const ir::Node& node = ex.plan.graph.node(id);
  const std::vector<std::optional<ir::ValueId>>& inputs = node.inputs;
  const std::vector<ir::ValueId>& outputs = node.outputs;
  ScanAttributes attrs = DOVRA_TRY(read_scan_attributes(node));
  const ScanCounts counts = attrs.counts;
  std::vector<RuntimeValue> states, scan_inputs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const bool state = i < counts.states;
    if (!inputs[i])
      return support::err(scan_error(state ? "an initial-state input is omitted (empty), which ONNX does not allow"
                                           : "a scan input is omitted (empty), which ONNX does not allow"));
    (state ? states : scan_inputs).push_back(DOVRA_TRY(borrow_executor_value(ex, *inputs[i], resolved, bindings)));
  }
  const uint64_t length = DOVRA_TRY(scan_length(scan_inputs, attrs.input_axes));
  std::vector<StateSpec> specs;
  for (const RuntimeValue& s : states) specs.push_back(state_spec(s));
  std::vector<ScanOutputSpec> out_specs = DOVRA_TRY(check_scan_body(ex, node, counts, states, scan_inputs, attrs.input_axes,
                                                                    attrs.output_axes, resolved));
  std::vector<ScanAccumulator> accumulators(counts.scan_outputs);
  SubgraphCall call = DOVRA_TRY(prepare_subgraph(ex, id, "body", resolved, bindings));
  // One host tensor per scan input, rewritten in place every iteration.
  std::vector<Tensor> slices;
  slices.reserve(counts.scan_inputs);
  for (uint64_t t = 0; t < length; ++t) {
    for (size_t i = 0; i < counts.scan_inputs; ++i) {
      const uint64_t index = attrs.input_directions[i] == 1 ? length - 1 - t : t;
      ScanSlice slice = DOVRA_TRY(slice_scan_input(*scan_inputs[i].tensor(), static_cast<uint64_t>(attrs.input_axes[i]), index, i));
      if (t == 0) slices.push_back(DOVRA_TRY(Tensor::from_raw_cpu(scan_inputs[i].tensor()->dtype(), std::move(slice.dims), slice.bytes)));
      else DOVRA_TRY(slices[i].overwrite_bytes(slice.bytes));
    }
    ScanStep step = DOVRA_TRY(run_scan_body(ex, call, states, slices, counts.scan_outputs, specs));
    std::swap(states, step.states);
    for (size_t j = 0; j < counts.scan_outputs; ++j) DOVRA_TRY(accumulators[j].append(step.slices[j]));
    // The replaced states and the appended slices, in body output order.
    for (RuntimeValue& slice : step.slices) step.states.push_back(std::move(slice));
    recycle_body_results(call, step.states);
  }
  for (size_t i = 0; i < counts.states; ++i) DOVRA_TRY(store_executor_value(ex, outputs[i], states[i], resolved, bindings));
  recycle_body_results(call, states);
  for (size_t j = 0; j < counts.scan_outputs; ++j) {
    HostTensorBytes stacked = DOVRA_TRY(finish_scan_output(std::move(accumulators[j]), attrs.output_axes[j],
                                                           attrs.output_directions[j], j, out_specs[j]));
    DOVRA_TRY(write_result_tensor(ex, outputs[counts.states + j], stacked, resolved, bindings));
  }
  return support::ok;
}

}  // namespace dovra::session
