// Test doubles of the document's enumerations, named and shaped like them
// (tags, variant names and field counts as the document has them), so that
// the messages read as the document's: unit, fieldless and struct variants,
// a recursive step tree, a one-variant enumeration, and the document's own
// tensor contract (a tagged layout, untagged dimensions) inside a step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "talvo-json/parse.hpp"
#include "talvo-metadata/scalar_value.hpp"
#include "talvo-metadata/tensor_contract.hpp"
#include "talvo-metadata/unit_enums.hpp"
#include "test_schemas.hpp"

namespace talvo::metadata::testing {

// ---- WorkflowInputSource: unit, struct, unit, struct ------------------------

struct Request {
  friend bool operator==(const Request&, const Request&) = default;
};
struct Application {
  std::string name;
  friend bool operator==(const Application&, const Application&) = default;
};
struct Literal {
  friend bool operator==(const Literal&, const Literal&) = default;
};
struct Artifact {
  std::string path;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
using WorkflowInputSource = std::variant<Request, Application, Literal, Artifact>;

inline constexpr FieldSpec kApplicationFields[] = {
    field<&Application::name>("name", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
};
inline constexpr RecordSchema kApplicationSchema{"struct variant WorkflowInputSource::Application",
                                                 kApplicationFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Application*) { return kApplicationSchema; }
inline constexpr FieldSpec kArtifactFields[] = {
    field<&Artifact::path>("path", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
};
inline constexpr RecordSchema kArtifactSchema{"struct variant WorkflowInputSource::Artifact", kArtifactFields,
                                              UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Artifact*) { return kArtifactSchema; }

inline constexpr std::string_view kInputSourceTags[] = {"request", "application", "literal", "artifact"};
inline constexpr TaggedVariant kInputSourceVariants[] = {
    unit_variant<WorkflowInputSource, 0>("Request"),
    struct_variant<WorkflowInputSource, 1>("Application"),
    unit_variant<WorkflowInputSource, 2>("Literal"),
    struct_variant<WorkflowInputSource, 3>("Artifact"),
};
inline constexpr TaggedEnumSchema kInputSourceSchema = tagged_enum<WorkflowInputSource>(
    "WorkflowInputSource", "internally tagged enum WorkflowInputSource", kInputSourceTags, kInputSourceVariants);
inline const TaggedEnumSchema& tagged_schema(const WorkflowInputSource*) { return kInputSourceSchema; }

// ---- StateUpdateWire: two fieldless struct variants -------------------------

struct Append {
  friend bool operator==(const Append&, const Append&) = default;
};
struct Replace {
  friend bool operator==(const Replace&, const Replace&) = default;
};
struct IndexedScatter {
  std::string write_indices;
  std::string capacity;
  std::map<std::string, std::string> write_indices_ports;
  std::map<std::string, std::string> kv_length_ports;
  friend bool operator==(const IndexedScatter&, const IndexedScatter&) = default;
};
using StateUpdateWire = std::variant<Append, Replace, IndexedScatter>;

inline constexpr RecordSchema kAppendSchema{"struct variant StateUpdateWire::Append", {}, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Append*) { return kAppendSchema; }
inline constexpr RecordSchema kReplaceSchema{"struct variant StateUpdateWire::Replace", {}, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Replace*) { return kReplaceSchema; }
inline constexpr FieldSpec kScatterFields[] = {
    field<&IndexedScatter::write_indices>("write_indices", Text{}, Nulls::Refused, Absent::Required,
                                          Absent::Required),
    field<&IndexedScatter::capacity>("capacity", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&IndexedScatter::write_indices_ports>("write_indices_ports", Map<Text>{}, Nulls::Refused,
                                                Absent::Required, Absent::Required),
    field<&IndexedScatter::kv_length_ports>("kv_length_ports", Map<Text>{}, Nulls::Refused, Absent::Default,
                                            Absent::Default),
};
inline constexpr RecordSchema kScatterSchema{"struct variant StateUpdateWire::IndexedScatter", kScatterFields,
                                             UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const IndexedScatter*) { return kScatterSchema; }

inline constexpr std::string_view kUpdateTags[] = {"append", "replace", "indexed_scatter"};
inline constexpr TaggedVariant kUpdateVariants[] = {
    struct_variant<StateUpdateWire, 0>("Append"),
    struct_variant<StateUpdateWire, 1>("Replace"),
    struct_variant<StateUpdateWire, 2>("IndexedScatter"),
};
inline constexpr TaggedEnumSchema kUpdateSchema =
    tagged_enum<StateUpdateWire>("StateUpdateWire", "internally tagged enum StateUpdateWire", kUpdateTags,
                                 kUpdateVariants);
inline const TaggedEnumSchema& tagged_schema(const StateUpdateWire*) { return kUpdateSchema; }

// ---- ComponentImplementation: a defaulted field at the array form's end -----

struct Onnx {
  std::string artifact;
  friend bool operator==(const Onnx&, const Onnx&) = default;
};
struct AdapterImpl {
  std::string abi;
  std::string version;
  std::optional<std::string> artifact;
  friend bool operator==(const AdapterImpl&, const AdapterImpl&) = default;
};
struct Binding {
  friend bool operator==(const Binding&, const Binding&) = default;
};
using ComponentImplementation = std::variant<Onnx, AdapterImpl, Binding>;

inline constexpr FieldSpec kOnnxFields[] = {
    field<&Onnx::artifact>("artifact", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
};
inline constexpr RecordSchema kOnnxSchema{"struct variant ComponentImplementation::Onnx", kOnnxFields,
                                          UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Onnx*) { return kOnnxSchema; }
inline constexpr FieldSpec kAdapterImplFields[] = {
    field<&AdapterImpl::abi>("abi", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&AdapterImpl::version>("version", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&AdapterImpl::artifact>("artifact", Text{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kAdapterImplSchema{"struct variant ComponentImplementation::Adapter",
                                                 kAdapterImplFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const AdapterImpl*) { return kAdapterImplSchema; }

inline constexpr std::string_view kImplementationTags[] = {"onnx", "adapter", "binding"};
inline constexpr TaggedVariant kImplementationVariants[] = {
    struct_variant<ComponentImplementation, 0>("Onnx"),
    struct_variant<ComponentImplementation, 1>("Adapter"),
    unit_variant<ComponentImplementation, 2>("Binding"),
};
inline constexpr TaggedEnumSchema kImplementationSchema = tagged_enum<ComponentImplementation>(
    "ComponentImplementation", "internally tagged enum ComponentImplementation", kImplementationTags,
    kImplementationVariants);
inline const TaggedEnumSchema& tagged_schema(const ComponentImplementation*) { return kImplementationSchema; }

// ---- SemanticInputRole: a 25-name unit enumeration inside a struct variant --

struct RuntimeRole {
  uint32_t version = 0;
  RuntimeInputRole role = RuntimeInputRole::PromptText;
  friend bool operator==(const RuntimeRole&, const RuntimeRole&) = default;
};
struct Opaque {
  friend bool operator==(const Opaque&, const Opaque&) = default;
};
using SemanticInputRole = std::variant<RuntimeRole, Opaque>;

inline constexpr FieldSpec kRuntimeRoleFields[] = {
    field<&RuntimeRole::version>("version", U32{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&RuntimeRole::role>("role", UnitEnum<RuntimeInputRole>{}, Nulls::Refused, Absent::Required,
                              Absent::Required),
};
inline constexpr RecordSchema kRuntimeRoleSchema{"struct variant SemanticInputRole::Runtime", kRuntimeRoleFields,
                                                 UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const RuntimeRole*) { return kRuntimeRoleSchema; }
inline constexpr std::string_view kRoleTags[] = {"runtime", "opaque"};
inline constexpr TaggedVariant kRoleVariants[] = {
    struct_variant<SemanticInputRole, 0>("Runtime"),
    unit_variant<SemanticInputRole, 1>("Opaque"),
};
inline constexpr TaggedEnumSchema kRoleSchema = tagged_enum<SemanticInputRole>(
    "SemanticInputRole", "internally tagged enum SemanticInputRole", kRoleTags, kRoleVariants);
inline const TaggedEnumSchema& tagged_schema(const SemanticInputRole*) { return kRoleSchema; }

// ---- DFlashFeatureCombination: one variant ----------------------------------

struct Concatenate {
  uint64_t axis = 0;
  friend bool operator==(const Concatenate&, const Concatenate&) = default;
};
using DFlashFeatureCombination = std::variant<Concatenate>;
inline constexpr FieldSpec kConcatenateFields[] = {
    field<&Concatenate::axis>("axis", U64{}, Nulls::Refused, Absent::Required, Absent::Required),
};
inline constexpr RecordSchema kConcatenateSchema{"struct variant DFlashFeatureCombination::Concatenate",
                                                 kConcatenateFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Concatenate*) { return kConcatenateSchema; }
inline constexpr std::string_view kCombinationTags[] = {"concatenate"};
inline constexpr TaggedVariant kCombinationVariants[] = {struct_variant<DFlashFeatureCombination, 0>("Concatenate")};
inline constexpr TaggedEnumSchema kCombinationSchema = tagged_enum<DFlashFeatureCombination>(
    "DFlashFeatureCombination", "internally tagged enum DFlashFeatureCombination", kCombinationTags,
    kCombinationVariants);
inline const TaggedEnumSchema& tagged_schema(const DFlashFeatureCombination*) { return kCombinationSchema; }

// ---- WorkflowStep: five variants, recursive through step lists --------------

struct WorkflowStep;
struct SequenceStep {
  std::vector<WorkflowStep> steps;
  friend bool operator==(const SequenceStep&, const SequenceStep&) = default;
};
struct InvokeStep {
  std::string component;
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> outputs;
  friend bool operator==(const InvokeStep&, const InvokeStep&) = default;
};
struct LoopStep {
  std::vector<WorkflowStep> setup;
  std::vector<WorkflowStep> steps;
  std::optional<std::string> continue_when;
  std::optional<size_t> max_iterations;
  WorkflowLoopTermination termination = WorkflowLoopTermination::Predicate;
  std::optional<std::string> iteration;
  std::vector<std::string> carried;
  friend bool operator==(const LoopStep&, const LoopStep&) = default;
};
struct BranchStep {
  std::string predicate;
  std::map<std::string, WorkflowStep> cases;
  std::optional<std::string> default_case;
  std::map<std::string, std::string> outputs;
  friend bool operator==(const BranchStep&, const BranchStep&) = default;
};
struct EmitStep {
  std::optional<std::string> value;
  std::optional<std::string> when;
  std::optional<size_t> valid_length;
  std::string output;
  std::optional<TensorContract> stream;
  WorkflowEmitMode mode = WorkflowEmitMode::Replace;
  std::optional<size_t> axis;
  friend bool operator==(const EmitStep&, const EmitStep&) = default;
};
struct WorkflowStep : std::variant<SequenceStep, InvokeStep, LoopStep, BranchStep, EmitStep> {
  using variant::variant;
};

inline constexpr FieldSpec kSequenceStepFields[] = {
    field<&SequenceStep::steps>("steps", List<Tagged<WorkflowStep>>{}, Nulls::Refused, Absent::Required,
                                Absent::Required),
};
inline constexpr RecordSchema kSequenceStepSchema{"struct variant WorkflowStep::Sequence", kSequenceStepFields,
                                                  UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const SequenceStep*) { return kSequenceStepSchema; }
inline constexpr FieldSpec kInvokeStepFields[] = {
    field<&InvokeStep::component>("component", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&InvokeStep::inputs>("inputs", Map<Text>{}, Nulls::Refused, Absent::Default, Absent::Required),
    field<&InvokeStep::outputs>("outputs", Map<Text>{}, Nulls::Refused, Absent::Default, Absent::Required),
};
inline constexpr RecordSchema kInvokeStepSchema{"struct variant WorkflowStep::Invoke", kInvokeStepFields,
                                                UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const InvokeStep*) { return kInvokeStepSchema; }
inline constexpr FieldSpec kLoopStepFields[] = {
    field<&LoopStep::setup>("setup", List<Tagged<WorkflowStep>>{}, Nulls::Refused, Absent::Default,
                            Absent::Required),
    field<&LoopStep::steps>("steps", List<Tagged<WorkflowStep>>{}, Nulls::Refused, Absent::Required,
                            Absent::Required),
    field<&LoopStep::continue_when>("continue_when", Text{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&LoopStep::max_iterations>("max_iterations", Usize{}, Nulls::AreNone, Absent::Default,
                                     Absent::Required),
    field<&LoopStep::termination>("termination", UnitEnum<WorkflowLoopTermination>{}, Nulls::Refused,
                                  Absent::Default, Absent::Default),
    field<&LoopStep::iteration>("iteration", Text{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&LoopStep::carried>("carried", List<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kLoopStepSchema{"struct variant WorkflowStep::Loop", kLoopStepFields,
                                              UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const LoopStep*) { return kLoopStepSchema; }
inline constexpr FieldSpec kBranchStepFields[] = {
    field<&BranchStep::predicate>("predicate", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&BranchStep::cases>("cases", Map<Tagged<WorkflowStep>>{}, Nulls::Refused, Absent::Required,
                              Absent::Required),
    field<&BranchStep::default_case>("default", Text{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&BranchStep::outputs>("outputs", Map<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kBranchStepSchema{"struct variant WorkflowStep::Branch", kBranchStepFields,
                                                UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const BranchStep*) { return kBranchStepSchema; }
inline constexpr FieldSpec kEmitStepFields[] = {
    field<&EmitStep::value>("value", Text{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&EmitStep::when>("when", Text{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&EmitStep::valid_length>("valid_length", Usize{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&EmitStep::output>("output", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&EmitStep::stream>("stream", Record<TensorContract>{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&EmitStep::mode>("mode", UnitEnum<WorkflowEmitMode>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&EmitStep::axis>("axis", Usize{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kEmitStepSchema{"struct variant WorkflowStep::Emit", kEmitStepFields,
                                              UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const EmitStep*) { return kEmitStepSchema; }

inline constexpr std::string_view kStepTags[] = {"sequence", "invoke", "loop", "branch", "emit"};
inline constexpr TaggedVariant kStepVariants[] = {
    struct_variant<WorkflowStep, 0>("Sequence"), struct_variant<WorkflowStep, 1>("Invoke"),
    struct_variant<WorkflowStep, 2>("Loop"),     struct_variant<WorkflowStep, 3>("Branch"),
    struct_variant<WorkflowStep, 4>("Emit"),
};
inline constexpr TaggedEnumSchema kStepSchema =
    tagged_enum<WorkflowStep>("WorkflowStep", "internally tagged enum WorkflowStep", kStepTags, kStepVariants);
inline const TaggedEnumSchema& tagged_schema(const WorkflowStep*) { return kStepSchema; }

// ---- a workflow-like root holding each kind in ordinary fields ---------------

struct Input {
  WorkflowInputSource source;
  std::optional<LiteralValue> default_value;
  std::map<std::string, ScalarValue> parameters;
  std::optional<SemanticInputRole> role;
  friend bool operator==(const Input&, const Input&) = default;
};
inline constexpr FieldSpec kInputFields[] = {
    field<&Input::source>("source", Tagged<WorkflowInputSource>{}, Nulls::Refused, Absent::Required,
                          Absent::Required),
    field<&Input::default_value>("default", Untagged<LiteralValue>{}, Nulls::AreNone, Absent::Default,
                                 Absent::Default),
    field<&Input::parameters>("parameters", Map<Untagged<ScalarValue>>{}, Nulls::Refused, Absent::Default,
                              Absent::Default),
    field<&Input::role>("role", Tagged<SemanticInputRole>{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kInputSchema{"struct WorkflowInput", kInputFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Input*) { return kInputSchema; }

struct Workflow {
  std::map<std::string, Input> inputs;
  std::vector<WorkflowStep> steps;
  std::optional<StateUpdateWire> update;
  std::optional<ComponentImplementation> implementation;
  std::optional<TensorContract> contract;
  std::optional<ScalarValue> scalar;
  friend bool operator==(const Workflow&, const Workflow&) = default;
};
inline constexpr FieldSpec kWorkflowFields[] = {
    field<&Workflow::inputs>("inputs", Map<Record<Input>>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Workflow::steps>("steps", List<Tagged<WorkflowStep>>{}, Nulls::Refused, Absent::Default,
                            Absent::Default),
    field<&Workflow::update>("update", Tagged<StateUpdateWire>{}, Nulls::AreNone, Absent::Default,
                             Absent::Default),
    field<&Workflow::implementation>("implementation", Tagged<ComponentImplementation>{}, Nulls::AreNone,
                                     Absent::Default, Absent::Default),
    field<&Workflow::contract>("contract", Record<TensorContract>{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Workflow::scalar>("scalar", Untagged<ScalarValue>{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kWorkflowSchema{"struct WorkflowSpec", kWorkflowFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Workflow*) { return kWorkflowSchema; }

// Outcomes of one value type read from each input kind: "ok" or the display
// of the failure.
template <class R>
std::string yaml_read(std::string_view text) {
  return outcome<void>(load_yaml_text<R>(text));
}
template <class R>
std::string json_text_read(std::string_view text) {
  return outcome<void>(load_json_text<R>(text));
}
// The text parsed to a JsonValue first, then read.
inline std::string json_value_read_impl(std::string_view text, std::string (*read)(json::JsonValue)) {
  auto v = json::parse_json(text);
  if (!v) return "parse: " + v.error().display();
  return read(std::move(*v));
}
template <class R>
std::string json_value_read(std::string_view text) {
  return json_value_read_impl(text, [](json::JsonValue v) { return outcome<void>(load_json_value<R>(std::move(v))); });
}
// The text parsed to a JsonValue, buffered, then read from the buffer.
template <class R>
std::string content_read(std::string_view text) {
  return json_value_read_impl(
      text, [](json::JsonValue v) { return outcome<void>(load_content<R>(content_from_json(std::move(v)))); });
}

}  // namespace talvo::metadata::testing
