#include "dovra-session/executor/run/sequence_ops.hpp"

#include <fmt/format.h>

#include <cstring>

#include "dovra-session/executor/run/sequence_sharing.hpp"
#include "dovra-session/sequence/concat.hpp"
#include "dovra-session/sequence/element_ops.hpp"
#include "dovra-session/view_geometry.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

// What every operator body reads: the executor, its step and node, and the
// run's shapes and bindings.
struct SequenceStep {
  Executor& ex;
  const PlanStep& step;
  const ir::Node& node;
  ResolvedShapes& resolved;
  const RunBindings& bindings;

  const std::string& op() const { return node.op_type; }
  SessionError fail(std::string reason) const { return SessionError{SessionError::SequenceOp{op(), std::move(reason)}}; }
  // Input k when the node has it.
  std::optional<ir::ValueId> input(size_t k) const { return k < step.inputs.size() ? step.inputs[k] : std::nullopt; }
  ir::ValueId output() const { return step.outputs[0]; }
};

constexpr const char* kMissingInput =
    "a required input is missing (omitted None slot). To fix: connect all required inputs of this Sequence op";

// An Int attribute, or none when absent; another kind would silently run
// with a default the model did not ask for, so it is refused.
SessionResult<std::optional<int64_t>> int_attribute(const SequenceStep& s, std::string_view name) {
  const ir::AttributeValue* a = s.node.attribute(name);
  if (a == nullptr) return std::optional<int64_t>();
  if (const int64_t* v = a->as_int()) return std::optional<int64_t>(*v);
  return support::err(s.fail(fmt::format("node {}: attribute '{}' must be an INT attribute. To fix: set '{}' as an integer",
                                         node_label(s.step.node, s.node), name, name)));
}

// A present Int attribute other than 0; every other form is false.
bool flag_attribute(const ir::Node& node, std::string_view name, bool absent) {
  const ir::AttributeValue* a = node.attribute(name);
  if (a == nullptr) return absent;
  const int64_t* v = a->as_int();
  return v == nullptr ? absent : *v != 0;
}

SessionResult<SequenceValue> sequence_input(const SequenceStep& s, std::optional<ir::ValueId> slot) {
  if (!slot) return support::err(s.fail(kMissingInput));
  const SequenceValue* held = s.ex.buffers.sequences.sequences.get(*slot);
  if (held == nullptr)
    return support::err(s.fail(fmt::format(
        "input value#{} is not a live sequence. To fix: ensure it is produced by a Sequence-producing op "
        "(SequenceEmpty/Construct/Insert/Erase/SplitToSequence)",
        slot->value)));
  return *held;
}

// The value's contents as integers (Int32, Int64 or Bool), or none.
SessionResult<std::optional<std::vector<int64_t>>> int_values(const SequenceStep& s, ir::ValueId v,
                                                              const std::vector<uint64_t>& dims) {
  const ir::DataType dtype = value_element_type(s.ex, v);
  if (dtype != ir::DataType::Int32 && dtype != ir::DataType::Int64 && dtype != ir::DataType::Bool)
    return std::optional<std::vector<int64_t>>();
  auto bytes = materialize_value(s.ex.buffers.values, *s.ex.identity.provider, s.ex.plan.graph, v, dims, dtype);
  if (!bytes) return std::optional<std::vector<int64_t>>();
  return host_int_values(*bytes, dtype);
}

SessionResult<int64_t> position_input(const SequenceStep& s, ir::ValueId v) {
  std::vector<uint64_t> dims;
  if (const std::vector<uint64_t>* known = s.resolved.get(v)) {
    if (!known->empty())
      return support::err(s.fail(fmt::format("position input must be a rank-0 scalar, got rank {} with shape {}",
                                             known->size(), dims_text(*known))));
  }
  auto values = DOVRA_TRY(int_values(s, v, dims));
  if (!values)
    return support::err(s.fail(fmt::format(
        "position input has dtype {}, expected an integer (int32/int64). To fix: provide an int64 scalar index",
        ir::data_type_name(value_element_type(s.ex, v)))));
  if (values->size() != 1)
    return support::err(s.fail(fmt::format("position input contains {} values; expected exactly one scalar index", values->size())));
  return values->front();
}

SessionResult<std::optional<int64_t>> optional_position(const SequenceStep& s, size_t k) {
  std::optional<ir::ValueId> slot = s.input(k);
  if (!slot) return std::optional<int64_t>();
  return std::optional<int64_t>(DOVRA_TRY(position_input(s, *slot)));
}

SessionResult<SequenceTensor> tensor_element(const SequenceStep& s, std::optional<ir::ValueId> slot) {
  if (!slot) return support::err(s.fail(kMissingInput));
  return sequence_element_from_tensor(s.ex, *slot, s.resolved);
}

SessionResult<void> store(const SequenceStep& s, SequenceValue value) {
  s.ex.buffers.sequences.sequences.insert_or_assign(s.output(), std::move(value));
  return support::ok;
}

SessionResult<void> sequence_empty(const SequenceStep& s) {
  std::optional<int64_t> id = DOVRA_TRY(int_attribute(s, "dtype"));
  ir::DataType dtype = ir::DataType::Float32;
  if (id) {
    std::optional<ir::DataType> known =
        *id >= 1 && *id <= 26 ? ir::data_type_from_code(*id) : std::nullopt;
    if (!known)
      return support::err(s.fail(fmt::format(
          "attribute 'dtype' = {} is not a known ONNX TensorProto.DataType. To fix: use a valid element dtype id "
          "(e.g. 1=float32, 7=int64)",
          *id)));
    dtype = *known;
  }
  return store(s, SequenceValue::empty(dtype));
}

SessionResult<void> sequence_length(const SequenceStep& s) {
  SequenceValue seq = DOVRA_TRY(sequence_input(s, s.input(0)));
  const auto n = static_cast<int64_t>(seq.length());
  uint8_t bytes[8];
  std::memcpy(bytes, &n, sizeof n);
  return write_sequence_tensor_output(s.ex, s.output(), ir::DataType::Int64, {}, bytes, s.resolved, s.bindings);
}

SessionResult<void> sequence_at(const SequenceStep& s) {
  SequenceValue seq = DOVRA_TRY(sequence_input(s, s.input(0)));
  std::optional<ir::ValueId> slot = s.input(1);
  if (!slot) return support::err(s.fail("requires a 'position' input. To fix: supply the index tensor of the element to read"));
  const int64_t position = DOVRA_TRY(position_input(s, *slot));
  SequenceTensor element = DOVRA_TRY(session_result(session::sequence_at(seq, position)));
  return write_sequence_at_output(s.ex, s.output(), element, s.resolved, s.bindings);
}

SessionResult<void> sequence_erase(const SequenceStep& s) {
  SequenceValue seq = DOVRA_TRY(sequence_input(s, s.input(0)));
  std::optional<int64_t> position = DOVRA_TRY(optional_position(s, 1));
  return store(s, DOVRA_TRY(session_result(session::sequence_erase(seq, position))));
}

SessionResult<void> sequence_insert(const SequenceStep& s) {
  SequenceValue seq = DOVRA_TRY(sequence_input(s, s.input(0)));
  SequenceTensor element = DOVRA_TRY(tensor_element(s, s.input(1)));
  std::optional<int64_t> position = DOVRA_TRY(optional_position(s, 2));
  return store(s, DOVRA_TRY(session_result(session::sequence_insert(seq, std::move(element), position))));
}

SessionResult<void> sequence_construct(const SequenceStep& s) {
  std::vector<SequenceTensor> elements;
  elements.reserve(s.step.inputs.size());
  for (const std::optional<ir::ValueId>& slot : s.step.inputs) elements.push_back(DOVRA_TRY(tensor_element(s, slot)));
  return store(s, DOVRA_TRY(session_result(session::sequence_construct(std::move(elements)))));
}

SessionResult<SplitSpec> split_spec(const SequenceStep& s) {
  std::optional<ir::ValueId> slot = s.input(1);
  if (!slot) return SplitSpec{};
  const std::vector<uint64_t>* dims = s.resolved.get(*slot);
  if (dims == nullptr)
    return support::err(s.fail(fmt::format("input {} has no resolved shape yet. To fix: ensure its producer runs before this Sequence op",
                                           value_label(s.ex.plan.graph, *slot))));
  auto values = DOVRA_TRY(int_values(s, *slot, *dims));
  if (!values)
    return support::err(SessionError{SessionError::SequenceOp{
        "SplitToSequence", fmt::format("'split' input has dtype {}, expected int32/int64. To fix: provide integer split sizes",
                                       ir::data_type_name(value_element_type(s.ex, *slot)))}});
  if (dims->empty()) {
    if (values->size() != 1)
      return support::err(SessionError{SessionError::SequenceOp{
          "SplitToSequence", fmt::format("scalar 'split' input contains {} values, expected exactly one", values->size())}});
    return SplitSpec{SplitSpec::Chunk{values->front()}};
  }
  if (dims->size() == 1) return SplitSpec{SplitSpec::Sizes{std::move(*values)}};
  return support::err(SessionError{SessionError::SequenceOp{
      "SplitToSequence", fmt::format("'split' input must be rank 0 (chunk size) or rank 1 (explicit sizes), got rank {} with shape {}",
                                     dims->size(), dims_text(*dims))}});
}

SessionResult<void> split_to_sequence(const SequenceStep& s) {
  const int64_t axis = DOVRA_TRY(int_attribute(s, "axis")).value_or(0);
  const bool keepdims = flag_attribute(s.node, "keepdims", true);
  SequenceTensor input = DOVRA_TRY(tensor_element(s, s.input(0)));
  SplitSpec split = DOVRA_TRY(split_spec(s));
  return store(s, DOVRA_TRY(session_result(session::split_to_sequence(input, axis, split, keepdims))));
}

SessionResult<void> concat_from_sequence(const SequenceStep& s) {
  std::optional<int64_t> axis = DOVRA_TRY(int_attribute(s, "axis"));
  if (!axis) return support::err(s.fail("requires the mandatory 'axis' attribute. To fix: set 'axis'"));
  const bool new_axis = flag_attribute(s.node, "new_axis", false);
  SequenceValue seq = DOVRA_TRY(sequence_input(s, s.input(0)));
  ConcatPlan plan = DOVRA_TRY(session_result(plan_concat_from_sequence(seq, *axis, new_axis)));
  const ir::ValueId out = s.output();
  DOVRA_TRY(prepare_sequence_tensor_output(s.ex, out, plan.dtype, plan.output_shape, plan.output_bytes, s.resolved, s.bindings));
  if (const ExternalBinding* bound = s.bindings.output(out)) {
    if (bound->data == nullptr) return support::err(SessionError::internal("external output binding has a null pointer"));
    ep::DeviceBuffer target = bound->borrowed();
    return execute_concat_from_sequence(plan, seq, *s.ex.identity.provider, target);
  }
  ep::DeviceBuffer* target = s.ex.buffers.values.buffers.get(out);
  if (target == nullptr)
    return support::err(SessionError::internal(fmt::format("missing ConcatFromSequence output buffer for value#{}", out.value)));
  return execute_concat_from_sequence(plan, seq, *s.ex.identity.provider, *target);
}

using Body = SessionResult<void> (*)(const SequenceStep&);

Body body_of(std::string_view op) {
  static constexpr std::pair<std::string_view, Body> kBodies[] = {
      {"SequenceEmpty", sequence_empty},       {"SequenceConstruct", sequence_construct},
      {"SequenceInsert", sequence_insert},     {"SequenceErase", sequence_erase},
      {"SequenceAt", sequence_at},             {"SequenceLength", sequence_length},
      {"SplitToSequence", split_to_sequence},  {"ConcatFromSequence", concat_from_sequence},
  };
  for (const auto& [name, body] : kBodies)
    if (name == op) return body;
  return nullptr;
}

}  // namespace

SessionResult<void> run_sequence_op(Executor& ex, size_t step_index, ResolvedShapes& resolved,
                                    const RunBindings& bindings) {
  const PlanStep& step = ex.plan.steps[step_index];
  const ir::Node& node = ex.plan.graph.node(step.node);
  SequenceStep s{ex, step, node, resolved, bindings};
  Body body = body_of(node.op_type);
  if (body == nullptr) return support::err(s.fail("unrecognized Sequence op (executor routing bug)"));
  // Every operator writes output 0; a node without one has nowhere to put
  // its result.
  if (step.outputs.empty())
    return support::err(s.fail(fmt::format("node {} has no output value. To fix: give the node an output",
                                           node_label(step.node, node))));
  return body(s);
}

}  // namespace dovra::session
