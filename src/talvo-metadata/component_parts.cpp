#include "talvo-metadata/component_parts.hpp"

namespace talvo::metadata {
namespace {

using Contracts = Map<Record<TensorContract>>;

constexpr FieldSpec kPortsFields[] = {
    defaulted_field<&ComponentPorts::inputs>("inputs", Contracts{}),
    defaulted_field<&ComponentPorts::outputs>("outputs", Contracts{}),
    defaulted_field<&ComponentPorts::roles, Written::UnlessDefault>("roles", Map<UnitEnum<PortRole>>{}),
};
constexpr RecordSchema kPortsSchema{"struct ComponentPorts", kPortsFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kComponentPartsContractFields[] = {
    required_field<&ComponentContract::id>("id", Text{}),
    required_field<&ComponentContract::version>("version", Text{}),
    defaulted_field<&ComponentContract::equivalence>("equivalence", UnitEnum<EquivalenceClass>{}),
    defaulted_field<&ComponentContract::bindings>("bindings", Map<Text>{}),
    defaulted_field<&ComponentContract::parameters>("parameters", Map<Untagged<ScalarValue>>{}),
};
constexpr RecordSchema kComponentPartsContractSchema{"struct ComponentContract", kComponentPartsContractFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kBudgetFields[] = {
    required_field<&CapacityBudget::dimensions>("dimensions", List<Text>{}),
    required_field<&CapacityBudget::max_total>("max_total", Usize{}),
};
constexpr RecordSchema kBudgetSchema{"struct CapacityBudget", kBudgetFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kCapacityFields[] = {
    defaulted_field<&ComponentBatchCapacity::uniform_dimensions, Written::UnlessDefault>("uniform_dimensions",
                                                                                        List<Text>{}),
    defaulted_field<&ComponentBatchCapacity::budgets, Written::UnlessDefault>("budgets",
                                                                             List<Record<CapacityBudget>>{}),
};
constexpr RecordSchema kCapacitySchema{"struct ComponentBatchCapacity", kCapacityFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kRowScopeFields[] = {
    required_field<&ComponentRowScope::axis>("axis", Usize{}),
    defaulted_field<&ComponentRowScope::stateful>("stateful", Bool{}),
};
constexpr RecordSchema kRowScopeSchema{"struct ComponentRowScope", kRowScopeFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const ComponentPorts*) { return kPortsSchema; }
const RecordSchema& record_schema(const ComponentContract*) { return kComponentPartsContractSchema; }
const RecordSchema& record_schema(const CapacityBudget*) { return kBudgetSchema; }
const RecordSchema& record_schema(const ComponentBatchCapacity*) { return kCapacitySchema; }
const RecordSchema& record_schema(const ComponentRowScope*) { return kRowScopeSchema; }

}  // namespace talvo::metadata
