#include "talvo-metadata/effect_contract.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

// Null is no speculation safety: only leaving the key out gives `none`.
constexpr FieldSpec kEffectFields[] = {
    required_field<&EffectContract::retry>("retry", UnitEnum<EffectRetryClass>{}),
    defaulted_field<&EffectContract::speculation_safety>("speculation_safety", Tagged<SpeculationSafety>{}),
};
constexpr RecordSchema kEffectSchema{"struct EffectContract", kEffectFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const EffectContract*) { return kEffectSchema; }

}  // namespace talvo::metadata
