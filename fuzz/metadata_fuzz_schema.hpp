// The records the metadata reader fuzzers read: recursion through a list,
// a lenient record, a strict one, maps, sets, optionals, numbers, unit
// enumerations, a recursive internally tagged step (unit, fieldless and struct
// variants, steps nested in its buffered body) and untagged scalars, so every
// path of the engine is reachable from the input; and the document's own
// workflow steps, state cells and serving contract, whose step trees nest
// through buffers (the workflow fragment fixture is a seed), and a whole
// workflow root.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "talvo-metadata/load.hpp"
#include "talvo-metadata/scalar_value.hpp"
#include "talvo-metadata/state_cells.hpp"
#include "talvo-metadata/unit_enums.hpp"
#include "talvo-metadata/workflow_spec.hpp"
#include "talvo-metadata/workflow_steps.hpp"

namespace fuzzing {

using namespace talvo::metadata;

enum class Policy { Exclusive, CopyOnWrite, Shared };
inline constexpr std::string_view kPolicyNames[] = {"exclusive", "copy_on_write", "shared"};
inline constexpr VariantTable kPolicyTable{"Policy", kPolicyNames};
inline const VariantTable& variant_table(const Policy*) { return kPolicyTable; }

struct Lenient {
  std::optional<std::string> type;
  std::optional<size_t> heads;
  std::optional<std::vector<float>> weights;
};
inline constexpr FieldSpec kLenientFields[] = {
    field<&Lenient::type>("type", Text{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Lenient::heads>("heads", Usize{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Lenient::weights>("weights", List<F32>{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kLenientSchema{"struct Lenient", kLenientFields, UnknownKeyPolicy::Skip};
inline const RecordSchema& record_schema(const Lenient*) { return kLenientSchema; }

// Steps: "emit" (unit), "stop" (no fields), "run" (fields, a lenient record,
// a unit enumeration), "seq" (steps read from the buffer again).
struct Step;
struct Emit {};
struct Stop {};
struct Run {
  std::string component;
  std::optional<Lenient> part;
  WorkflowEmitMode mode = WorkflowEmitMode::Replace;
  std::map<std::string, ScalarValue> parameters;
};
struct Seq {
  std::vector<Step> steps;
  std::optional<LiteralValue> value;
};
struct Step : std::variant<Emit, Stop, Run, Seq> {
  using variant::variant;
};
inline constexpr RecordSchema kStopSchema{"struct variant Step::Stop", {}, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Stop*) { return kStopSchema; }
inline constexpr FieldSpec kRunFields[] = {
    field<&Run::component>("component", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&Run::part>("part", Record<Lenient>{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Run::mode>("mode", UnitEnum<WorkflowEmitMode>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Run::parameters>("parameters", Map<Untagged<ScalarValue>>{}, Nulls::Refused, Absent::Default,
                            Absent::Default),
};
inline constexpr RecordSchema kRunSchema{"struct variant Step::Run", kRunFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Run*) { return kRunSchema; }
inline constexpr FieldSpec kSeqFields[] = {
    field<&Seq::steps>("steps", List<Tagged<Step>>{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&Seq::value>("value", Untagged<LiteralValue>{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kSeqSchema{"struct variant Step::Seq", kSeqFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Seq*) { return kSeqSchema; }
inline constexpr std::string_view kStepTags[] = {"emit", "stop", "run", "seq"};
inline constexpr TaggedVariant kStepVariants[] = {
    unit_variant<Step, 0>("Emit"),
    struct_variant<Step, 1>("Stop"),
    struct_variant<Step, 2>("Run"),
    struct_variant<Step, 3>("Seq"),
};
inline constexpr TaggedEnumSchema kStepSchema =
    tagged_enum<Step>("Step", "internally tagged enum Step", kStepTags, kStepVariants);
inline const TaggedEnumSchema& tagged_schema(const Step*) { return kStepSchema; }

struct Node {
  std::string name;
  std::vector<Node> kids;
  std::set<std::string> tags;
  std::map<std::string, Lenient> parts;
  Policy policy = Policy::Exclusive;
  std::optional<int64_t> delta;
  std::optional<double> ratio;
  std::optional<bool> flag;
  std::vector<Step> steps;
  std::optional<ScalarValue> scalar;
  std::vector<WorkflowStep> workflow;
  std::map<std::string, WorkflowStateCell> state;
  std::optional<ServingServiceContract> serving;
  std::optional<WorkflowSpec> spec;
};
inline constexpr FieldSpec kNodeFields[] = {
    field<&Node::name>("name", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&Node::kids>("kids", List<Record<Node>>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::tags>("tags", Set<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::parts>("parts", Map<Record<Lenient>>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::policy>("policy", UnitEnum<Policy>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::delta>("delta", I64{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Node::ratio>("ratio", F64{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Node::flag>("flag", Bool{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&Node::steps>("steps", List<Tagged<Step>>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::scalar>("scalar", Untagged<ScalarValue>{}, Nulls::AreNone, Absent::Default, Absent::Default),
    defaulted_field<&Node::workflow>("workflow", List<Tagged<WorkflowStep>>{}),
    defaulted_field<&Node::state>("state", Map<Record<WorkflowStateCell>>{}),
    optional_field<&Node::serving>("serving", Record<ServingServiceContract>{}),
    optional_field<&Node::spec>("spec", Record<WorkflowSpec>{}),
};
inline constexpr RecordSchema kNodeSchema{"struct Node", kNodeFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Node*) { return kNodeSchema; }

}  // namespace fuzzing
