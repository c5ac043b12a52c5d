#include "talvo-metadata/task_profiles.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

// Taken from the table when left out of either form.
template <auto Member, class Reader>
consteval FieldSpec defaulted(std::string_view key, Reader reader, Nulls nulls) {
  return field<Member>(key, reader, nulls, Absent::Default, Absent::Default);
}
template <auto Member, class Reader>
consteval FieldSpec required(std::string_view key, Reader reader) {
  return field<Member>(key, reader, Nulls::Refused, Absent::Required, Absent::Required);
}

constexpr FieldSpec kPoolingFields[] = {
    required<&PoolingSpec::kind>("kind", UnitEnum<PoolingKind>{}),
    required<&PoolingSpec::axis>("axis", Usize{}),
    defaulted<&PoolingSpec::normalize>("normalize", Bool{}, Nulls::Refused),
};
constexpr RecordSchema kPoolingSchema{"struct PoolingSpec", kPoolingFields, UnknownKeyPolicy::Reject};

using V = DecodingVocabulary;
constexpr FieldSpec kVocabularyFields[] = {
    required<&V::source>("source", Text{}),
    defaulted<&V::size>("size", Usize{}, Nulls::AreNone),
    defaulted<&V::word_delimiter>("word_delimiter", Text{}, Nulls::AreNone),
    defaulted<&V::ignored_tokens>("ignored_tokens", List<Text>{}, Nulls::Refused),
    defaulted<&V::tokens>("tokens", List<Text>{}, Nulls::Refused),
};
constexpr RecordSchema kVocabularySchema{"struct DecodingVocabulary", kVocabularyFields, UnknownKeyPolicy::Reject};

using S = SequenceDecodingSpec;
constexpr FieldSpec kDecodingFields[] = {
    required<&S::kind>("kind", Text{}),
    defaulted<&S::blank_id>("blank_id", U32{}, Nulls::AreNone),
    defaulted<&S::collapse_repeats>("collapse_repeats", Bool{}, Nulls::Refused),
    required<&S::time_axis>("time_axis", Usize{}),
    required<&S::class_axis>("class_axis", Usize{}),
    defaulted<&S::lengths>("lengths", Text{}, Nulls::AreNone),
    defaulted<&S::vocabulary>("vocabulary", Record<DecodingVocabulary>{}, Nulls::AreNone),
};
constexpr RecordSchema kDecodingSchema{"struct SequenceDecodingSpec", kDecodingFields, UnknownKeyPolicy::Reject};

using P = TaskProfile;
constexpr FieldSpec kProfileFields[] = {
    required<&P::kind>("kind", Text{}),
    required<&P::version>("version", Text{}),
    defaulted<&P::requirement>("requirement", UnitEnum<ProfileRequirement>{}, Nulls::Refused),
    defaulted<&P::outputs>("outputs", Map<Text>{}, Nulls::Refused),
    defaulted<&P::pooling>("pooling", Record<PoolingSpec>{}, Nulls::AreNone),
    defaulted<&P::decoding>("decoding", Record<SequenceDecodingSpec>{}, Nulls::AreNone),
    defaulted<&P::generation_affecting>("generation_affecting", Bool{}, Nulls::Refused),
};
constexpr RecordSchema kProfileSchema{"struct TaskProfile", kProfileFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const PoolingSpec*) { return kPoolingSchema; }
const RecordSchema& record_schema(const DecodingVocabulary*) { return kVocabularySchema; }
const RecordSchema& record_schema(const SequenceDecodingSpec*) { return kDecodingSchema; }
const RecordSchema& record_schema(const TaskProfile*) { return kProfileSchema; }

}  // namespace talvo::metadata
