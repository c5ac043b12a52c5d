#include "talvo-metadata/task_profiles.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

constexpr FieldSpec kPoolingFields[] = {
    required_field<&PoolingSpec::kind>("kind", UnitEnum<PoolingKind>{}),
    required_field<&PoolingSpec::axis>("axis", Usize{}),
    defaulted_field<&PoolingSpec::normalize>("normalize", Bool{}),
};
constexpr RecordSchema kPoolingSchema{"struct PoolingSpec", kPoolingFields, UnknownKeyPolicy::Reject};

using V = DecodingVocabulary;
constexpr FieldSpec kVocabularyFields[] = {
    required_field<&V::source>("source", Text{}),
    optional_field<&V::size>("size", Usize{}),
    optional_field<&V::word_delimiter>("word_delimiter", Text{}),
    defaulted_field<&V::ignored_tokens>("ignored_tokens", List<Text>{}),
    defaulted_field<&V::tokens>("tokens", List<Text>{}),
};
constexpr RecordSchema kVocabularySchema{"struct DecodingVocabulary", kVocabularyFields, UnknownKeyPolicy::Reject};

using S = SequenceDecodingSpec;
constexpr FieldSpec kDecodingFields[] = {
    required_field<&S::kind>("kind", Text{}),
    optional_field<&S::blank_id>("blank_id", U32{}),
    defaulted_field<&S::collapse_repeats>("collapse_repeats", Bool{}),
    required_field<&S::time_axis>("time_axis", Usize{}),
    required_field<&S::class_axis>("class_axis", Usize{}),
    optional_field<&S::lengths>("lengths", Text{}),
    optional_field<&S::vocabulary>("vocabulary", Record<DecodingVocabulary>{}),
};
constexpr RecordSchema kDecodingSchema{"struct SequenceDecodingSpec", kDecodingFields, UnknownKeyPolicy::Reject};

using TP = TaskProfile;
constexpr FieldSpec kProfileFields[] = {
    required_field<&TP::kind>("kind", Text{}),
    required_field<&TP::version>("version", Text{}),
    defaulted_field<&TP::requirement>("requirement", UnitEnum<ProfileRequirement>{}),
    defaulted_field<&TP::outputs>("outputs", Map<Text>{}),
    optional_field<&TP::pooling>("pooling", Record<PoolingSpec>{}),
    optional_field<&TP::decoding>("decoding", Record<SequenceDecodingSpec>{}),
    defaulted_field<&TP::generation_affecting>("generation_affecting", Bool{}),
};
constexpr RecordSchema kProfileSchema{"struct TaskProfile", kProfileFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const PoolingSpec*) { return kPoolingSchema; }
const RecordSchema& record_schema(const DecodingVocabulary*) { return kVocabularySchema; }
const RecordSchema& record_schema(const SequenceDecodingSpec*) { return kDecodingSchema; }
const RecordSchema& record_schema(const TaskProfile*) { return kProfileSchema; }

}  // namespace talvo::metadata
