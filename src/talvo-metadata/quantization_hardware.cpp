#include "talvo-metadata/quantization_hardware.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

// Every element of the array forms is needed; null leaves a member unset.
using O = QuantizationOverride;
constexpr FieldSpec kQuantizationHardwareOverrideFields[] = {
    optional_field<&O::layers>("layers", List<I32>{}, Absent::Required),
    optional_field<&O::component>("component", Text{}, Absent::Required),
    required_field<&O::precision>("precision", Text{}),
};
constexpr RecordSchema kQuantizationHardwareOverrideSchema{"struct QuantizationOverride", kQuantizationHardwareOverrideFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kIntentFields[] = {
    optional_field<&QuantizationIntent::default_precision>("default", Text{}, Absent::Required),
    optional_field<&QuantizationIntent::overrides>("overrides", List<Record<QuantizationOverride>>{}, Absent::Required),
};
constexpr RecordSchema kIntentSchema{"struct QuantizationIntent", kIntentFields, UnknownKeyPolicy::Skip};

using H = HardwareRequirements;
constexpr FieldSpec kHardwareFields[] = {
    optional_field<&H::min_memory_gb>("min_memory_gb", F32{}, Absent::Required),
    optional_field<&H::required_dtypes>("required_dtypes", List<Text>{}, Absent::Required),
    optional_field<&H::beneficial_dtypes>("beneficial_dtypes", List<Text>{}, Absent::Required),
    optional_field<&H::kv_cache_memory_per_1k_tokens_mb>("kv_cache_memory_per_1k_tokens_mb", F32{}, Absent::Required),
    optional_field<&H::supports_tensor_parallel>("supports_tensor_parallel", Bool{}, Absent::Required),
    optional_field<&H::min_tp_degree>("min_tp_degree", Usize{}, Absent::Required),
};
constexpr RecordSchema kHardwareSchema{"struct HardwareRequirements", kHardwareFields, UnknownKeyPolicy::Skip};

}  // namespace

const RecordSchema& record_schema(const QuantizationOverride*) { return kQuantizationHardwareOverrideSchema; }
const RecordSchema& record_schema(const QuantizationIntent*) { return kIntentSchema; }
const RecordSchema& record_schema(const HardwareRequirements*) { return kHardwareSchema; }

}  // namespace talvo::metadata
