// Fields with which step dispatch describes the node it runs, added to the
// thread's current phase record; without one they do nothing.
#pragma once

#include <optional>
#include <string_view>

#include "dovra-ir/records.hpp"
#include "dovra-tracer/phase_record.hpp"

namespace dovra::session {

// "node_id", then "node", "domain" and "device" when the node has them.
void annotate_phase_node(const ir::Node& node);
void annotate_phase_captured();
void annotate_phase_rejected(std::string_view reason);

// The record of one dispatched step (category "op", named after the op
// type), annotated with its node; none while no enabled sink is installed.
std::optional<tracer::PhaseRecord> open_step_record(const ir::Node& node);

}  // namespace dovra::session
