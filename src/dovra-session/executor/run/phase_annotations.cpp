#include "dovra-session/executor/run/phase_annotations.hpp"

#include "dovra-tracer/trace_sink.hpp"

namespace dovra::session {

namespace {

void merge_into_current(const tracer::PhaseFields& fields) {
  std::shared_ptr<tracer::PhaseState> state = tracer::current_phase();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->fields.merge(fields);
}

}  // namespace

void annotate_phase_node(const ir::Node& node) {
  if (!tracer::current_phase()) return;
  tracer::PhaseFields fields;
  fields.insert("node_id", tracer::FieldValue(uint64_t{node.id.value}));
  if (!node.name.empty()) fields.insert("node", tracer::FieldValue(node.name));
  if (!node.domain.empty()) fields.insert("domain", tracer::FieldValue(node.domain));
  if (node.device) fields.insert("device", tracer::FieldValue(node.device->device_type.name()));
  merge_into_current(fields);
}

void annotate_phase_captured() {
  merge_into_current(tracer::PhaseFields().with_str("capture_status", "captured"));
}

void annotate_phase_rejected(std::string_view reason) {
  merge_into_current(
      tracer::PhaseFields().with_str("capture_status", "rejected").with_str("capture_reason", std::string(reason)));
}

std::optional<tracer::PhaseRecord> open_step_record(const ir::Node& node) {
  // The name is a copy of the operator type: not made when nobody records.
  if (!tracer::global_sink_installed()) return std::nullopt;
  std::optional<tracer::PhaseRecord> record = tracer::open_phase_record(node.op_type, "op");
  if (record) annotate_phase_node(node);
  return record;
}

}  // namespace dovra::session
