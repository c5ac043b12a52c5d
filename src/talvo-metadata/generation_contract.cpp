#include "talvo-metadata/generation_contract.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

using D = GenerationDefaults;
constexpr FieldSpec kDefaultsFields[] = {
    optional_field<&D::do_sample>("do_sample", Bool{}),
    optional_field<&D::temperature>("temperature", F32{}),
    optional_field<&D::top_k>("top_k", Usize{}),
    optional_field<&D::top_p>("top_p", F32{}),
    optional_field<&D::repetition_penalty>("repetition_penalty", F32{}),
    optional_field<&D::num_beams>("num_beams", Usize{}),
    optional_field<&D::num_return_sequences>("num_return_sequences", Usize{}),
    optional_field<&D::min_length>("min_length", Usize{}),
    optional_field<&D::max_length>("max_length", Usize{}),
    optional_field<&D::length_penalty>("length_penalty", F32{}),
    optional_field<&D::no_repeat_ngram_size>("no_repeat_ngram_size", Usize{}),
    optional_field<&D::diversity_penalty>("diversity_penalty", F32{}),
    optional_field<&D::early_stopping>("early_stopping", Bool{}),
};
constexpr RecordSchema kDefaultsSchema{"struct GenerationDefaults", kDefaultsFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kConstraintFields[] = {
    optional_field<&GenerationOverrideConstraint::minimum>("minimum", F64{}),
    optional_field<&GenerationOverrideConstraint::maximum>("maximum", F64{}),
};
constexpr RecordSchema kConstraintSchema{"struct GenerationOverrideConstraint", kConstraintFields,
                                         UnknownKeyPolicy::Reject};

constexpr FieldSpec kGenerationContractOverrideFields[] = {
    required_field<&GenerationOverride::input>("input", Text{}),
    optional_field<&GenerationOverride::constraint>("constraint", Record<GenerationOverrideConstraint>{}),
};
constexpr RecordSchema kGenerationContractOverrideSchema{"struct GenerationOverride", kGenerationContractOverrideFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kGenerationContractContractFields[] = {
    optional_field<&GenerationContract::defaults>("defaults", Record<GenerationDefaults>{}),
    defaulted_field<&GenerationContract::overrides>("overrides", Map<Record<GenerationOverride>>{}),
};
constexpr RecordSchema kGenerationContractContractSchema{"struct GenerationContract", kGenerationContractContractFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const GenerationDefaults*) { return kDefaultsSchema; }
const RecordSchema& record_schema(const GenerationOverrideConstraint*) { return kConstraintSchema; }
const RecordSchema& record_schema(const GenerationOverride*) { return kGenerationContractOverrideSchema; }
const RecordSchema& record_schema(const GenerationContract*) { return kGenerationContractContractSchema; }

}  // namespace talvo::metadata
