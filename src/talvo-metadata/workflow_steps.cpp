#include "talvo-metadata/workflow_steps.hpp"

#include <utility>

namespace talvo::metadata {
namespace {

namespace step = workflow_step;
using Steps = List<Tagged<WorkflowStep>>;

constexpr FieldSpec kIterationFields[] = {
    required_field<&WorkflowLoopIteration::value>("value", Text{}),
    required_field<&WorkflowLoopIteration::contract>("contract", Record<TensorContract>{}),
};
constexpr RecordSchema kIterationSchema{"struct WorkflowLoopIteration", kIterationFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kCarryFields[] = {
    required_field<&WorkflowCarry::cell>("cell", Text{}),
    optional_field<&WorkflowCarry::initial>("initial", Text{}),
    required_field<&WorkflowCarry::next>("next", Text{}),
};
constexpr RecordSchema kCarrySchema{"struct WorkflowCarry", kCarryFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kBranchOutputFields[] = {
    required_field<&WorkflowBranchOutput::cases>("cases", Map<Text>{}),
    optional_field<&WorkflowBranchOutput::default_value>("default", Text{}),
};
constexpr RecordSchema kBranchOutputSchema{"struct WorkflowBranchOutput", kBranchOutputFields,
                                           UnknownKeyPolicy::Reject};

constexpr FieldSpec kSequenceFields[] = {
    required_field<&step::Sequence::steps>("steps", Steps{}),
};
constexpr RecordSchema kSequenceSchema{"struct variant WorkflowStep::Sequence", kSequenceFields,
                                       UnknownKeyPolicy::Reject};

constexpr FieldSpec kInvokeFields[] = {
    required_field<&step::Invoke::component>("component", Text{}),
    defaulted_field<&step::Invoke::inputs>("inputs", Map<Text>{}),
    defaulted_field<&step::Invoke::outputs>("outputs", Map<Text>{}),
};
constexpr RecordSchema kInvokeSchema{"struct variant WorkflowStep::Invoke", kInvokeFields, UnknownKeyPolicy::Reject};

// An array form may stop after `max_iterations`; an empty one leaves `setup`
// empty and misses `steps` at position 1.
constexpr FieldSpec kLoopFields[] = {
    defaulted_field<&step::Loop::setup>("setup", Steps{}),
    required_field<&step::Loop::steps>("steps", Steps{}),
    required_field<&step::Loop::continue_when>("continue_when", Text{}),
    required_field<&step::Loop::max_iterations>("max_iterations", Text{}),
    defaulted_field<&step::Loop::termination>("termination", UnitEnum<WorkflowLoopTermination>{}),
    optional_field<&step::Loop::iteration>("iteration", Boxed<Record<WorkflowLoopIteration>>{}),
    defaulted_field<&step::Loop::carried>("carried", List<Record<WorkflowCarry>>{}),
};
constexpr RecordSchema kLoopSchema{"struct variant WorkflowStep::Loop", kLoopFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kBranchFields[] = {
    required_field<&step::Branch::predicate>("predicate", Text{}),
    required_field<&step::Branch::cases>("cases", Map<Tagged<WorkflowStep>>{}),
    optional_field<&step::Branch::default_step>("default", Boxed<Tagged<WorkflowStep>>{}),
    defaulted_field<&step::Branch::outputs>("outputs", Map<Record<WorkflowBranchOutput>>{}),
};
constexpr RecordSchema kBranchSchema{"struct variant WorkflowStep::Branch", kBranchFields, UnknownKeyPolicy::Reject};

// The array form must reach `mode`: an array that stops before `output`
// misses position 3 whatever its length, one that stops before `mode`
// misses position 5.
constexpr FieldSpec kEmitFields[] = {
    defaulted_field<&step::Emit::value, Written::UnlessDefault>("value", Text{}),
    optional_field<&step::Emit::when>("when", Text{}),
    optional_field<&step::Emit::valid_length>("valid_length", Text{}),
    required_field<&step::Emit::output>("output", Text{}),
    optional_field<&step::Emit::stream>("stream", Text{}),
    required_field<&step::Emit::mode>("mode", UnitEnum<WorkflowEmitMode>{}),
    optional_field<&step::Emit::axis>("axis", Usize{}),
};
constexpr RecordSchema kEmitSchema{"struct variant WorkflowStep::Emit", kEmitFields, UnknownKeyPolicy::Reject};

constexpr std::string_view kStepTags[] = {"sequence", "invoke", "loop", "branch", "emit"};
constexpr TaggedVariant kStepVariants[] = {
    struct_variant<WorkflowStep, 0>("Sequence"), struct_variant<WorkflowStep, 1>("Invoke"),
    struct_variant<WorkflowStep, 2>("Loop"),     struct_variant<WorkflowStep, 3>("Branch"),
    struct_variant<WorkflowStep, 4>("Emit"),
};
constexpr TaggedEnumSchema kStepSchema =
    tagged_enum<WorkflowStep>("WorkflowStep", "internally tagged enum WorkflowStep", kStepTags, kStepVariants);

constexpr std::string_view kEmitModeDisplay[] = {"Replace", "Append", "Event", "Retract", "Finalize"};

// A default step that is present and not moved from (a moved-from Box holds
// nothing).
bool has_default(const step::Branch& b) { return b.default_step && b.default_step->operator->() != nullptr; }

// Moves the steps nested directly in `s` to `out`, leaving `s` without any.
void take_nested(WorkflowStep& s, std::vector<WorkflowStep>& out) {
  const auto take_list = [&](std::vector<WorkflowStep>& list) {
    for (WorkflowStep& child : list) out.push_back(std::move(child));
    list.clear();
  };
  if (auto* seq = std::get_if<step::Sequence>(&s)) {
    take_list(seq->steps);
  } else if (auto* loop = std::get_if<step::Loop>(&s)) {
    take_list(loop->setup);
    take_list(loop->steps);
  } else if (auto* branch = std::get_if<step::Branch>(&s)) {
    for (auto& [name, child] : branch->cases) out.push_back(std::move(child));
    branch->cases.clear();
    if (has_default(*branch)) {
      out.push_back(std::move(**branch->default_step));
      branch->default_step.reset();
    }
  }
}

bool has_nested(const WorkflowStep& s) {
  if (const auto* seq = std::get_if<step::Sequence>(&s)) return !seq->steps.empty();
  if (const auto* loop = std::get_if<step::Loop>(&s)) return !loop->setup.empty() || !loop->steps.empty();
  if (const auto* branch = std::get_if<step::Branch>(&s)) return !branch->cases.empty() || has_default(*branch);
  return false;
}

}  // namespace

// The subtree is flattened into a work list first, so each step dies with
// no nested steps left and no destructor recurses.
WorkflowStep::~WorkflowStep() {
  if (!has_nested(*this)) return;
  std::vector<WorkflowStep> pending;
  take_nested(*this, pending);
  while (!pending.empty()) {
    WorkflowStep last = std::move(pending.back());
    pending.pop_back();
    take_nested(last, pending);
  }
}

const RecordSchema& record_schema(const WorkflowLoopIteration*) { return kIterationSchema; }
const RecordSchema& record_schema(const WorkflowCarry*) { return kCarrySchema; }
const RecordSchema& record_schema(const WorkflowBranchOutput*) { return kBranchOutputSchema; }
const TaggedEnumSchema& tagged_schema(const WorkflowStep*) { return kStepSchema; }

namespace workflow_step {
const RecordSchema& record_schema(const Sequence*) { return kSequenceSchema; }
const RecordSchema& record_schema(const Invoke*) { return kInvokeSchema; }
const RecordSchema& record_schema(const Loop*) { return kLoopSchema; }
const RecordSchema& record_schema(const Branch*) { return kBranchSchema; }
const RecordSchema& record_schema(const Emit*) { return kEmitSchema; }
}  // namespace workflow_step

std::string_view workflow_emit_mode_display(WorkflowEmitMode mode) {
  return kEmitModeDisplay[static_cast<size_t>(mode)];
}

}  // namespace talvo::metadata
