#include "talvo-metadata/state_cells.hpp"

namespace talvo::metadata {
namespace {

namespace recurrence = shape_recurrence;

constexpr FieldSpec kGrowingFields[] = {
    required_field<&recurrence::Growing::axis>("axis", Usize{}),
    required_field<&recurrence::Growing::increment>("increment", Text{}),
    required_field<&recurrence::Growing::max>("max", Text{}),
};
constexpr RecordSchema kGrowingSchema{"struct variant ShapeRecurrence::Growing", kGrowingFields,
                                      UnknownKeyPolicy::Reject};

constexpr FieldSpec kBoundedFields[] = {
    required_field<&recurrence::Bounded::axis>("axis", Usize{}),
    required_field<&recurrence::Bounded::max>("max", Text{}),
};
constexpr RecordSchema kBoundedSchema{"struct variant ShapeRecurrence::Bounded", kBoundedFields,
                                      UnknownKeyPolicy::Reject};

constexpr std::string_view kRecurrenceTags[] = {"invariant", "growing", "bounded"};
constexpr TaggedVariant kRecurrenceVariants[] = {
    unit_variant<ShapeRecurrence, 0>("Invariant"),
    struct_variant<ShapeRecurrence, 1>("Growing"),
    struct_variant<ShapeRecurrence, 2>("Bounded"),
};
constexpr TaggedEnumSchema kRecurrenceSchema = tagged_enum<ShapeRecurrence>(
    "ShapeRecurrence", "internally tagged enum ShapeRecurrence", kRecurrenceTags, kRecurrenceVariants);

// An array form must reach `recurrence`; one that ends before `scope`
// misses position 2 whether or not it gave `class`.
constexpr FieldSpec kCellFields[] = {
    required_field<&WorkflowStateCell::contract>("contract", Record<TensorContract>{}),
    defaulted_field<&WorkflowStateCell::state_class>("class", UnitEnum<WorkflowStateClass>{}),
    required_field<&WorkflowStateCell::scope>("scope", UnitEnum<WorkflowStateScope>{}),
    required_field<&WorkflowStateCell::initializer>("initializer", Text{}),
    required_field<&WorkflowStateCell::recurrence>("recurrence", Tagged<ShapeRecurrence>{}),
    defaulted_field<&WorkflowStateCell::management>("management", UnitEnum<StateManagement>{}),
    optional_field<&WorkflowStateCell::release_boundary>("release_boundary", UnitEnum<StateReleaseBoundary>{}),
    optional_field<&WorkflowStateCell::service_group>("service_group", Text{}),
    optional_field<&WorkflowStateCell::session>("session", Record<SessionLeaseContract>{}),
};
constexpr RecordSchema kCellSchema{"struct WorkflowStateCell", kCellFields, UnknownKeyPolicy::Reject};

}  // namespace

namespace shape_recurrence {
const RecordSchema& record_schema(const Growing*) { return kGrowingSchema; }
const RecordSchema& record_schema(const Bounded*) { return kBoundedSchema; }
const TaggedEnumSchema& tagged_schema(const ShapeRecurrence*) { return kRecurrenceSchema; }
}  // namespace shape_recurrence

const RecordSchema& record_schema(const WorkflowStateCell*) { return kCellSchema; }

}  // namespace talvo::metadata
