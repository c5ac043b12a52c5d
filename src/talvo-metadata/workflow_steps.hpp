// The step tree of an authored workflow: a step is one of five kinds, tagged
// by "kind" (sequence, invoke, loop, branch, emit), and steps nest through
// step lists, a branch's cases and its default step.
//
//   auto step = load_json_text<Tagged<WorkflowStep>>(R"(["invoke", "decoder"])");
//   std::get<workflow_step::Invoke>(*step).component;  // "decoder"
//
// Everything below a step is read from its buffered value, so a nested
// step may name its kind by index and a map key may name a field by index.
// A step owns its whole subtree: copies are deep and destruction walks the
// tree without recursion, so a deep tree cannot exhaust the stack when it is
// released. How deep a tree read from a document can be is bounded by the
// readers' nesting budgets.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovra-support/box.hpp"
#include "talvo-metadata/readers.hpp"
#include "talvo-metadata/tagged.hpp"
#include "talvo-metadata/tensor_contract.hpp"
#include "talvo-metadata/unit_enums.hpp"

namespace talvo::metadata {

struct WorkflowStep;

// The iteration index of a loop, published as a workflow value.
struct WorkflowLoopIteration {
  std::string value;
  TensorContract contract;
  friend bool operator==(const WorkflowLoopIteration&, const WorkflowLoopIteration&) = default;
};
const RecordSchema& record_schema(const WorkflowLoopIteration*);

// One state cell carried from one iteration of a loop to the next.
struct WorkflowCarry {
  std::string cell;
  std::optional<std::string> initial;
  std::string next;
  friend bool operator==(const WorkflowCarry&, const WorkflowCarry&) = default;
};
const RecordSchema& record_schema(const WorkflowCarry*);

// A workflow value a branch defines: per case, the value it takes when that
// case ran, and the value it takes when the default step ran.
struct WorkflowBranchOutput {
  std::map<std::string, std::string> cases;
  std::optional<std::string> default_value;  // key "default"
  friend bool operator==(const WorkflowBranchOutput&, const WorkflowBranchOutput&) = default;
};
const RecordSchema& record_schema(const WorkflowBranchOutput*);

namespace workflow_step {

struct Sequence {
  std::vector<WorkflowStep> steps;
  friend bool operator==(const Sequence&, const Sequence&) = default;
};

// One run of a component: input ports and output ports bound to workflow
// values by name.
struct Invoke {
  std::string component;
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> outputs;
  friend bool operator==(const Invoke&, const Invoke&) = default;
};

struct Loop {
  std::vector<WorkflowStep> setup;
  std::vector<WorkflowStep> steps;
  std::string continue_when;
  std::string max_iterations;
  WorkflowLoopTermination termination = WorkflowLoopTermination::Predicate;
  std::optional<dovra::support::Box<WorkflowLoopIteration>> iteration;
  std::vector<WorkflowCarry> carried;
  friend bool operator==(const Loop&, const Loop&) = default;
};

struct Branch {
  std::string predicate;
  std::map<std::string, WorkflowStep> cases;
  std::optional<dovra::support::Box<WorkflowStep>> default_step;  // key "default"
  std::map<std::string, WorkflowBranchOutput> outputs;
  // Defined once WorkflowStep is complete: a map of an incomplete type cannot
  // be compared here.
  friend bool operator==(const Branch&, const Branch&);
};

// Publication of a value to a workflow output. An empty `value` names no
// value (retract and finalize carry none).
struct Emit {
  std::string value;
  std::optional<std::string> when;
  std::optional<std::string> valid_length;
  std::string output;
  std::optional<std::string> stream;
  WorkflowEmitMode mode = WorkflowEmitMode::Replace;
  std::optional<size_t> axis;
  friend bool operator==(const Emit&, const Emit&) = default;
};

const RecordSchema& record_schema(const Sequence*);
const RecordSchema& record_schema(const Invoke*);
const RecordSchema& record_schema(const Loop*);
const RecordSchema& record_schema(const Branch*);
const RecordSchema& record_schema(const Emit*);

}  // namespace workflow_step

struct WorkflowStep : std::variant<workflow_step::Sequence, workflow_step::Invoke, workflow_step::Loop,
                                   workflow_step::Branch, workflow_step::Emit> {
  using variant::variant;
  WorkflowStep() = default;
  WorkflowStep(const WorkflowStep&) = default;
  WorkflowStep(WorkflowStep&&) noexcept = default;
  WorkflowStep& operator=(const WorkflowStep&) = default;
  WorkflowStep& operator=(WorkflowStep&&) noexcept = default;
  ~WorkflowStep();
};
const TaggedEnumSchema& tagged_schema(const WorkflowStep*);

namespace workflow_step {
inline bool operator==(const Branch& a, const Branch& b) {
  return a.predicate == b.predicate && a.cases == b.cases && a.default_step == b.default_step &&
         a.outputs == b.outputs;
}
}  // namespace workflow_step

// The name by which messages show an emit operation: "Replace", "Append",
// "Event", "Retract", "Finalize".
std::string_view workflow_emit_mode_display(WorkflowEmitMode mode);

}  // namespace talvo::metadata
