// Workflow state cells: named values that outlive the step that produced
// them (carried by a loop, held in a state group's buffers, or kept by a
// session from one turn to the next), with how their shape may change from
// one value to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "talvo-metadata/serving_contract.hpp"
#include "talvo-metadata/tensor_contract.hpp"

namespace talvo::metadata {

enum class WorkflowStateClass : uint8_t { Semantic, Advisory };
TALVO_UNIT_ENUM_TABLE(WorkflowStateClass, "semantic", "advisory")

enum class WorkflowStateScope : uint8_t { Invocation, Session };
TALVO_UNIT_ENUM_TABLE(WorkflowStateScope, "invocation", "session")

enum class StateManagement : uint8_t { Workflow, Runtime, External };
TALVO_UNIT_ENUM_TABLE(StateManagement, "workflow", "runtime", "external")

enum class StateReleaseBoundary : uint8_t { Invocation, Session, Row };
TALVO_UNIT_ENUM_TABLE(StateReleaseBoundary, "invocation", "session", "row")

namespace shape_recurrence {
struct Invariant {
  friend bool operator==(const Invariant&, const Invariant&) = default;
};
// `increment` and `max` name integer workflow values.
struct Growing {
  size_t axis = 0;
  std::string increment;
  std::string max;
  friend bool operator==(const Growing&, const Growing&) = default;
};
struct Bounded {
  size_t axis = 0;
  std::string max;
  friend bool operator==(const Bounded&, const Bounded&) = default;
};
const RecordSchema& record_schema(const Growing*);
const RecordSchema& record_schema(const Bounded*);
}  // namespace shape_recurrence

// Tagged by "kind": invariant, growing, bounded.
using ShapeRecurrence = std::variant<shape_recurrence::Invariant, shape_recurrence::Growing, shape_recurrence::Bounded>;

namespace shape_recurrence {
const TaggedEnumSchema& tagged_schema(const ShapeRecurrence*);
}  // namespace shape_recurrence

struct WorkflowStateCell {
  TensorContract contract;
  WorkflowStateClass state_class = WorkflowStateClass::Semantic;  // key "class"
  WorkflowStateScope scope = WorkflowStateScope::Invocation;
  std::string initializer;  // the workflow value the cell starts from
  ShapeRecurrence recurrence;
  StateManagement management = StateManagement::Workflow;
  std::optional<StateReleaseBoundary> release_boundary;
  std::optional<std::string> service_group;
  std::optional<SessionLeaseContract> session;
  friend bool operator==(const WorkflowStateCell&, const WorkflowStateCell&) = default;
};
const RecordSchema& record_schema(const WorkflowStateCell*);

}  // namespace talvo::metadata
