#include "talvo-metadata/quantization_hardware.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

// Optional in a mapping, present (perhaps null) in an array.
template <auto Member, class Reader>
consteval FieldSpec optional_member(std::string_view key, Reader reader) {
  return field<Member>(key, reader, Nulls::AreNone, Absent::Default, Absent::Required);
}

using O = QuantizationOverride;
constexpr FieldSpec kOverrideFields[] = {
    optional_member<&O::layers>("layers", List<I32>{}),
    optional_member<&O::component>("component", Text{}),
    field<&O::precision>("precision", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
};
constexpr RecordSchema kOverrideSchema{"struct QuantizationOverride", kOverrideFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kIntentFields[] = {
    optional_member<&QuantizationIntent::default_precision>("default", Text{}),
    optional_member<&QuantizationIntent::overrides>("overrides", List<Record<QuantizationOverride>>{}),
};
constexpr RecordSchema kIntentSchema{"struct QuantizationIntent", kIntentFields, UnknownKeyPolicy::Skip};

using H = HardwareRequirements;
constexpr FieldSpec kHardwareFields[] = {
    optional_member<&H::min_memory_gb>("min_memory_gb", F32{}),
    optional_member<&H::required_dtypes>("required_dtypes", List<Text>{}),
    optional_member<&H::beneficial_dtypes>("beneficial_dtypes", List<Text>{}),
    optional_member<&H::kv_cache_memory_per_1k_tokens_mb>("kv_cache_memory_per_1k_tokens_mb", F32{}),
    optional_member<&H::supports_tensor_parallel>("supports_tensor_parallel", Bool{}),
    optional_member<&H::min_tp_degree>("min_tp_degree", Usize{}),
};
constexpr RecordSchema kHardwareSchema{"struct HardwareRequirements", kHardwareFields, UnknownKeyPolicy::Skip};

}  // namespace

const RecordSchema& record_schema(const QuantizationOverride*) { return kOverrideSchema; }
const RecordSchema& record_schema(const QuantizationIntent*) { return kIntentSchema; }
const RecordSchema& record_schema(const HardwareRequirements*) { return kHardwareSchema; }

}  // namespace talvo::metadata
