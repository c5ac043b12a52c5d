#include "talvo-metadata/workflow_components.hpp"

namespace talvo::metadata {
namespace {

namespace impl = component_implementation;

constexpr FieldSpec kOnnxFields[] = {
    required_field<&impl::Onnx::artifact>("artifact", Text{}),
};
constexpr RecordSchema kOnnxSchema{"struct variant ComponentImplementation::Onnx", kOnnxFields,
                                   UnknownKeyPolicy::Reject};

// The array form may stop after `version`.
constexpr FieldSpec kAdapterFields[] = {
    required_field<&impl::Adapter::abi>("abi", Text{}),
    required_field<&impl::Adapter::version>("version", Text{}),
    optional_field<&impl::Adapter::artifact>("artifact", Text{}),
};
constexpr RecordSchema kAdapterSchema{"struct variant ComponentImplementation::Adapter", kAdapterFields,
                                      UnknownKeyPolicy::Reject};

constexpr std::string_view kImplementationTags[] = {"onnx", "adapter", "binding"};
constexpr TaggedVariant kImplementationVariants[] = {
    struct_variant<ComponentImplementation, 0>("Onnx"),
    struct_variant<ComponentImplementation, 1>("Adapter"),
    unit_variant<ComponentImplementation, 2>("Binding"),
};
constexpr TaggedEnumSchema kImplementationSchema =
    tagged_enum<ComponentImplementation>("ComponentImplementation", "internally tagged enum ComponentImplementation",
                                         kImplementationTags, kImplementationVariants);

constexpr FieldSpec kComponentFields[] = {
    required_field<&WorkflowComponent::implementation>("implementation", Tagged<ComponentImplementation>{}),
    defaulted_field<&WorkflowComponent::ports>("ports", Record<ComponentPorts>{}),
    optional_field<&WorkflowComponent::contract>("contract", Record<ComponentContract>{}),
    defaulted_field<&WorkflowComponent::application_overridable>("application_overridable", Bool{}),
    defaulted_field<&WorkflowComponent::effects>("effects", List<Text>{}),
    optional_field<&WorkflowComponent::row_scope>("row_scope", Record<ComponentRowScope>{}),
    defaulted_field<&WorkflowComponent::cache_affects_state, Written::UnlessDefault>("cache_affects_state",
                                                                                     Set<Text>{}),
    optional_field<&WorkflowComponent::batch_capacity>("batch_capacity", Record<ComponentBatchCapacity>{}),
};
constexpr RecordSchema kComponentSchema{"struct WorkflowComponent", kComponentFields, UnknownKeyPolicy::Reject};

}  // namespace

namespace component_implementation {
const RecordSchema& record_schema(const Onnx*) { return kOnnxSchema; }
const RecordSchema& record_schema(const Adapter*) { return kAdapterSchema; }
const TaggedEnumSchema& tagged_schema(const ComponentImplementation*) { return kImplementationSchema; }
}  // namespace component_implementation

const RecordSchema& record_schema(const WorkflowComponent*) { return kComponentSchema; }

}  // namespace talvo::metadata
