#include "talvo-metadata/workflow_spec.hpp"

namespace talvo::metadata {
namespace {

constexpr FieldSpec kManifestFields[] = {
    defaulted_field<&WorkflowManifest::adapter_abis>("adapter_abis", Map<Text>{}),
};
constexpr RecordSchema kManifestSchema{"struct WorkflowManifest", kManifestFields, UnknownKeyPolicy::Reject};

// The array form misses position 0, 4 or 8 when it stops before `manifest`,
// `components` or `steps`.
constexpr FieldSpec kSpecFields[] = {
    required_field<&WorkflowSpec::manifest>("manifest", Record<WorkflowManifest>{}),
    defaulted_field<&WorkflowSpec::inputs>("inputs", Map<Record<WorkflowInput>>{}),
    defaulted_field<&WorkflowSpec::outputs>("outputs", Map<Record<WorkflowOutput>>{}),
    authored_field<&WorkflowSpec::publication_mode, &WorkflowSpec::publication_mode_authored>(
        "publication_mode", UnitEnum<WorkflowPublicationMode>{}),
    required_field<&WorkflowSpec::components>("components", Map<Record<WorkflowComponent>>{}),
    defaulted_field<&WorkflowSpec::state>("state", Map<Record<WorkflowStateCell>>{}),
    defaulted_field<&WorkflowSpec::effects>("effects", Map<Record<EffectContract>>{}),
    optional_field<&WorkflowSpec::serving>("serving", Record<ServingServiceContract>{}),
    required_field<&WorkflowSpec::steps>("steps", List<Tagged<WorkflowStep>>{}),
};
constexpr RecordSchema kSpecSchema{"struct WorkflowSpecWire", kSpecFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const WorkflowManifest*) { return kManifestSchema; }
const RecordSchema& record_schema(const WorkflowSpec*) { return kSpecSchema; }

WriteResult serialize_workflow_spec_to_value(const WorkflowSpec& spec) { return Record<WorkflowSpec>::write(spec); }

}  // namespace talvo::metadata
