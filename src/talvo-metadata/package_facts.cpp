#include "talvo-metadata/package_facts.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

constexpr FieldSpec kArtifactFields[] = {
    field<&TokenizerArtifact::location>("location", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
};
constexpr RecordSchema kArtifactSchema{"struct TokenizerArtifact", kArtifactFields, UnknownKeyPolicy::Reject};

// Every id but the end-of-sequence list is optional.
template <auto Member>
consteval FieldSpec token_id(std::string_view key) {
  return field<Member>(key, U32{}, Nulls::AreNone, Absent::Default, Absent::Default);
}

using T = TokenFacts;
constexpr FieldSpec kTokenFields[] = {
    token_id<&T::pad_token_id>("pad_token_id"),
    token_id<&T::bos_token_id>("bos_token_id"),
    field<&T::eos_token_id>("eos_token_id", List<U32>{}, Nulls::Refused, Absent::Default, Absent::Default),
    token_id<&T::sep_token_id>("sep_token_id"),
    token_id<&T::decoder_start_token_id>("decoder_start_token_id"),
    token_id<&T::image_token_id>("image_token_id"),
    token_id<&T::video_token_id>("video_token_id"),
    token_id<&T::audio_token_id>("audio_token_id"),
    token_id<&T::vision_start_token_id>("vision_start_token_id"),
};
constexpr RecordSchema kTokenSchema{"struct TokenFacts", kTokenFields, UnknownKeyPolicy::Reject};

using K = TokenizerFacts;
constexpr FieldSpec kTokenizerFields[] = {
    field<&K::algorithm>("algorithm", Text{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&K::vocab_size>("vocab_size", Usize{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&K::byte_level>("byte_level", Bool{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&K::artifacts>("artifacts", List<Record<TokenizerArtifact>>{}, Nulls::Refused, Absent::Default,
                         Absent::Default),
    field<&K::special_tokens>("special_tokens", Record<TokenFacts>{}, Nulls::AreNone, Absent::Default,
                              Absent::Default),
};
constexpr RecordSchema kTokenizerSchema{"struct TokenizerFacts", kTokenizerFields, UnknownKeyPolicy::Reject};

using L = ConstraintLanguageFacts;
constexpr FieldSpec kLanguageFields[] = {
    field<&L::dialect>("dialect", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&L::version>("version", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&L::component>("component", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
};
constexpr RecordSchema kLanguageSchema{"struct ConstraintLanguageFacts", kLanguageFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kToolFields[] = {
    field<&ToolProtocolDeclaration::identity>("identity", Text{}, Nulls::Refused, Absent::Required,
                                              Absent::Required),
    field<&ToolProtocolDeclaration::version>("version", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
};
constexpr RecordSchema kToolSchema{"struct ToolProtocolDeclaration", kToolFields, UnknownKeyPolicy::Reject};

using P = PackageFacts;
constexpr FieldSpec kPackageFields[] = {
    field<&P::tokenizer>("tokenizer", Record<TokenizerFacts>{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&P::constraint_languages>("constraint_languages", List<Record<ConstraintLanguageFacts>>{}, Nulls::Refused,
                                    Absent::Default, Absent::Default),
    field<&P::tool_protocol>("tool_protocol", Record<ToolProtocolDeclaration>{}, Nulls::AreNone, Absent::Default,
                             Absent::Default),
};
constexpr RecordSchema kPackageSchema{"struct PackageFacts", kPackageFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const TokenizerArtifact*) { return kArtifactSchema; }
const RecordSchema& record_schema(const TokenFacts*) { return kTokenSchema; }
const RecordSchema& record_schema(const TokenizerFacts*) { return kTokenizerSchema; }
const RecordSchema& record_schema(const ConstraintLanguageFacts*) { return kLanguageSchema; }
const RecordSchema& record_schema(const ToolProtocolDeclaration*) { return kToolSchema; }
const RecordSchema& record_schema(const PackageFacts*) { return kPackageSchema; }

}  // namespace talvo::metadata
