#include "talvo-metadata/workflow_outputs.hpp"

namespace talvo::metadata {
namespace {

namespace family = workflow_output_family;

constexpr FieldSpec kRevisionsFields[] = {
    required_field<&family::Revisions::version>("version", Text{}),
};
constexpr RecordSchema kRevisionsSchema{"struct variant WorkflowOutputFamily::Revisions", kRevisionsFields,
                                        UnknownKeyPolicy::Reject};

constexpr std::string_view kFamilyTags[] = {"materialized", "events", "revisions"};
constexpr TaggedVariant kFamilyVariants[] = {
    unit_variant<WorkflowOutputFamily, 0>("Materialized"),
    unit_variant<WorkflowOutputFamily, 1>("Events"),
    struct_variant<WorkflowOutputFamily, 2>("Revisions"),
};
constexpr TaggedEnumSchema kFamilySchema = tagged_enum<WorkflowOutputFamily>(
    "WorkflowOutputFamily", "internally tagged enum WorkflowOutputFamily", kFamilyTags, kFamilyVariants);

// The array form may stop after `encoding`.
constexpr FieldSpec kMediaFields[] = {
    required_field<&MediaOutputContract::container>("container", UnitEnum<MediaContainer>{}),
    required_field<&MediaOutputContract::encoding>("encoding", UnitEnum<MediaEncoding>{}),
    optional_field<&MediaOutputContract::sample_rate_hz>("sample_rate_hz", U32{}),
    optional_field<&MediaOutputContract::source_sample_rate_hz>("source_sample_rate_hz", U32{}),
    optional_field<&MediaOutputContract::channels>("channels", U16{}),
    defaulted_field<&MediaOutputContract::delivery>("delivery", UnitEnum<MediaDelivery>{}),
};
constexpr RecordSchema kMediaSchema{"struct MediaOutputContract", kMediaFields, UnknownKeyPolicy::Reject};

// The array form must reach `stage`: one that stops after `role`, `family`
// or `value_range` misses position 4.
constexpr FieldSpec kOutputFields[] = {
    required_field<&WorkflowOutput::contract>("contract", Record<TensorContract>{}),
    required_field<&WorkflowOutput::role>("role", UnitEnum<WorkflowOutputRole>{}),
    authored_field<&WorkflowOutput::family, &WorkflowOutput::family_authored>("family",
                                                                              Tagged<WorkflowOutputFamily>{}),
    optional_field<&WorkflowOutput::value_range>("value_range", UnitEnum<PixelValueRange>{}),
    required_field<&WorkflowOutput::stage>("stage", UnitEnum<OutputStage>{}),
    optional_field<&WorkflowOutput::media>("media", Record<MediaOutputContract>{}),
};
constexpr RecordSchema kOutputSchema{"struct WorkflowOutputWire", kOutputFields, UnknownKeyPolicy::Reject};

}  // namespace

namespace workflow_output_family {
const RecordSchema& record_schema(const Revisions*) { return kRevisionsSchema; }
const TaggedEnumSchema& tagged_schema(const WorkflowOutputFamily*) { return kFamilySchema; }
}  // namespace workflow_output_family

const RecordSchema& record_schema(const MediaOutputContract*) { return kMediaSchema; }
const RecordSchema& record_schema(const WorkflowOutput*) { return kOutputSchema; }

}  // namespace talvo::metadata
