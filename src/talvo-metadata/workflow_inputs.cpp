#include "talvo-metadata/workflow_inputs.hpp"

#include <iterator>

namespace talvo::metadata {
namespace {

namespace role = semantic_input_role;
namespace source = workflow_input_source;

constexpr FieldSpec kWorkflowInputsRuntimeFields[] = {
    required_field<&role::Runtime::version>("version", Text{}),
    required_field<&role::Runtime::role>("role", UnitEnum<RuntimeInputRole>{}),
};
constexpr RecordSchema kWorkflowInputsRuntimeSchema{"struct variant SemanticInputRole::Runtime", kWorkflowInputsRuntimeFields,
                                      UnknownKeyPolicy::Reject};

constexpr std::string_view kRoleTags[] = {"runtime", "opaque"};
constexpr TaggedVariant kRoleVariants[] = {
    struct_variant<SemanticInputRole, 0>("Runtime"),
    unit_variant<SemanticInputRole, 1>("Opaque"),
};
constexpr TaggedEnumSchema kRoleSchema = tagged_enum<SemanticInputRole>(
    "SemanticInputRole", "internally tagged enum SemanticInputRole", kRoleTags, kRoleVariants);

constexpr FieldSpec kApplicationFields[] = {
    required_field<&source::Application::name>("name", Text{}),
};
constexpr RecordSchema kApplicationSchema{"struct variant WorkflowInputSource::Application", kApplicationFields,
                                          UnknownKeyPolicy::Reject};
constexpr FieldSpec kWorkflowInputsArtifactFields[] = {
    required_field<&source::Artifact::path>("path", Text{}),
};
constexpr RecordSchema kWorkflowInputsArtifactSchema{"struct variant WorkflowInputSource::Artifact", kWorkflowInputsArtifactFields,
                                       UnknownKeyPolicy::Reject};

constexpr std::string_view kSourceTags[] = {"request", "application", "literal", "artifact"};
constexpr TaggedVariant kSourceVariants[] = {
    unit_variant<WorkflowInputSource, 0>("Request"),
    struct_variant<WorkflowInputSource, 1>("Application"),
    unit_variant<WorkflowInputSource, 2>("Literal"),
    struct_variant<WorkflowInputSource, 3>("Artifact"),
};
constexpr TaggedEnumSchema kSourceSchema = tagged_enum<WorkflowInputSource>(
    "WorkflowInputSource", "internally tagged enum WorkflowInputSource", kSourceTags, kSourceVariants);

// The array form may stop after `source`.
constexpr FieldSpec kInputFields[] = {
    required_field<&WorkflowInput::contract>("contract", Record<TensorContract>{}),
    required_field<&WorkflowInput::role>("role", Tagged<SemanticInputRole>{}),
    required_field<&WorkflowInput::source>("source", Tagged<WorkflowInputSource>{}),
    defaulted_field<&WorkflowInput::required>("required", Bool{}),
    optional_field<&WorkflowInput::default_value>("default", Untagged<LiteralValue>{}),
    optional_field<&WorkflowInput::present_as>("present_as", Text{}),
    defaulted_field<&WorkflowInput::externally_suppliable, Written::UnlessDefault>("externally_suppliable", Bool{}),
};
constexpr RecordSchema kInputSchema{"struct WorkflowInput", kInputFields, UnknownKeyPolicy::Reject};

constexpr std::string_view kRuntimeRoleDisplay[] = {
    "PromptText",      "PromptTokens",   "NegativePromptText", "NegativePromptTokens", "Media",
    "MaxIterations",   "MaxOutputTokens", "EosTokenIds",       "EosTokenLengths",      "Seed",
    "GuidanceScale",   "Width",          "Height",             "DenoisingStrength",    "SamplingTemperature",
    "SamplingTopK",    "SamplingTopP",   "SamplingMinP",       "Constraint",           "SessionId",
    "RowSelection",    "AdapterSegments", "AdapterCounts",     "AdapterScales",        "AdapterActive",
};
static_assert(std::size(kRuntimeRoleDisplay) == std::size(kRuntimeInputRoleNames));

}  // namespace

namespace semantic_input_role {
const RecordSchema& record_schema(const Runtime*) { return kWorkflowInputsRuntimeSchema; }
const TaggedEnumSchema& tagged_schema(const SemanticInputRole*) { return kRoleSchema; }
}  // namespace semantic_input_role

namespace workflow_input_source {
const RecordSchema& record_schema(const Application*) { return kApplicationSchema; }
const RecordSchema& record_schema(const Artifact*) { return kWorkflowInputsArtifactSchema; }
const TaggedEnumSchema& tagged_schema(const WorkflowInputSource*) { return kSourceSchema; }
}  // namespace workflow_input_source

const RecordSchema& record_schema(const WorkflowInput*) { return kInputSchema; }

std::string_view runtime_input_role_display(RuntimeInputRole role) {
  return kRuntimeRoleDisplay[static_cast<size_t>(role)];
}

}  // namespace talvo::metadata
