#include "talvo-metadata/speculation_safety.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

namespace safety = speculation_safety;

constexpr FieldSpec kRewindableFields[] = {
    required_field<&safety::Rewindable::max_depth>("max_depth", Usize{}),
};
constexpr RecordSchema kRewindableSchema{"struct variant SpeculationSafety::Rewindable", kRewindableFields,
                                         UnknownKeyPolicy::Reject};

constexpr std::string_view kSafetyTags[] = {"none", "clonable", "rewindable"};
constexpr TaggedVariant kSafetyVariants[] = {
    unit_variant<SpeculationSafety, 0>("None"),
    unit_variant<SpeculationSafety, 1>("Clonable"),
    struct_variant<SpeculationSafety, 2>("Rewindable"),
};
constexpr TaggedEnumSchema kSafetySchema = tagged_enum<SpeculationSafety>(
    "SpeculationSafety", "internally tagged enum SpeculationSafety", kSafetyTags, kSafetyVariants);

}  // namespace

namespace speculation_safety {
const RecordSchema& record_schema(const Rewindable*) { return kRewindableSchema; }
const TaggedEnumSchema& tagged_schema(const SpeculationSafety*) { return kSafetySchema; }
}  // namespace speculation_safety

std::string_view speculation_safety_kind_name(const SpeculationSafety& safety) {
  return kSafetyTags[safety.index()];
}

}  // namespace talvo::metadata
