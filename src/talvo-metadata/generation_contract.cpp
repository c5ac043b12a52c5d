#include "talvo-metadata/generation_contract.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

// Every default may be left out of either form, or given as null.
template <auto Member, class Reader>
consteval FieldSpec parameter(std::string_view key, Reader reader) {
  return field<Member>(key, reader, Nulls::AreNone, Absent::Default, Absent::Default);
}

using D = GenerationDefaults;
constexpr FieldSpec kDefaultsFields[] = {
    parameter<&D::do_sample>("do_sample", Bool{}),
    parameter<&D::temperature>("temperature", F32{}),
    parameter<&D::top_k>("top_k", Usize{}),
    parameter<&D::top_p>("top_p", F32{}),
    parameter<&D::repetition_penalty>("repetition_penalty", F32{}),
    parameter<&D::num_beams>("num_beams", Usize{}),
    parameter<&D::num_return_sequences>("num_return_sequences", Usize{}),
    parameter<&D::min_length>("min_length", Usize{}),
    parameter<&D::max_length>("max_length", Usize{}),
    parameter<&D::length_penalty>("length_penalty", F32{}),
    parameter<&D::no_repeat_ngram_size>("no_repeat_ngram_size", Usize{}),
    parameter<&D::diversity_penalty>("diversity_penalty", F32{}),
    parameter<&D::early_stopping>("early_stopping", Bool{}),
};
constexpr RecordSchema kDefaultsSchema{"struct GenerationDefaults", kDefaultsFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kConstraintFields[] = {
    parameter<&GenerationOverrideConstraint::minimum>("minimum", F64{}),
    parameter<&GenerationOverrideConstraint::maximum>("maximum", F64{}),
};
constexpr RecordSchema kConstraintSchema{"struct GenerationOverrideConstraint", kConstraintFields,
                                         UnknownKeyPolicy::Reject};

constexpr FieldSpec kOverrideFields[] = {
    field<&GenerationOverride::input>("input", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    parameter<&GenerationOverride::constraint>("constraint", Record<GenerationOverrideConstraint>{}),
};
constexpr RecordSchema kOverrideSchema{"struct GenerationOverride", kOverrideFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kContractFields[] = {
    parameter<&GenerationContract::defaults>("defaults", Record<GenerationDefaults>{}),
    field<&GenerationContract::overrides>("overrides", Map<Record<GenerationOverride>>{}, Nulls::Refused,
                                          Absent::Default, Absent::Default),
};
constexpr RecordSchema kContractSchema{"struct GenerationContract", kContractFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const GenerationDefaults*) { return kDefaultsSchema; }
const RecordSchema& record_schema(const GenerationOverrideConstraint*) { return kConstraintSchema; }
const RecordSchema& record_schema(const GenerationOverride*) { return kOverrideSchema; }
const RecordSchema& record_schema(const GenerationContract*) { return kContractSchema; }

}  // namespace talvo::metadata
