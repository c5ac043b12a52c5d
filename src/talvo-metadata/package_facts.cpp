#include "talvo-metadata/package_facts.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

constexpr FieldSpec kPackageFactsArtifactFields[] = {
    required_field<&TokenizerArtifact::location>("location", Text{}),
};
constexpr RecordSchema kPackageFactsArtifactSchema{"struct TokenizerArtifact", kPackageFactsArtifactFields, UnknownKeyPolicy::Reject};

using TF = TokenFacts;
constexpr FieldSpec kTokenFields[] = {
    optional_field<&TF::pad_token_id>("pad_token_id", U32{}),
    optional_field<&TF::bos_token_id>("bos_token_id", U32{}),
    defaulted_field<&TF::eos_token_id>("eos_token_id", List<U32>{}),
    optional_field<&TF::sep_token_id>("sep_token_id", U32{}),
    optional_field<&TF::decoder_start_token_id>("decoder_start_token_id", U32{}),
    optional_field<&TF::image_token_id>("image_token_id", U32{}),
    optional_field<&TF::video_token_id>("video_token_id", U32{}),
    optional_field<&TF::audio_token_id>("audio_token_id", U32{}),
    optional_field<&TF::vision_start_token_id>("vision_start_token_id", U32{}),
};
constexpr RecordSchema kTokenSchema{"struct TokenFacts", kTokenFields, UnknownKeyPolicy::Reject};

using K = TokenizerFacts;
constexpr FieldSpec kTokenizerFields[] = {
    optional_field<&K::algorithm>("algorithm", Text{}),
    optional_field<&K::vocab_size>("vocab_size", Usize{}),
    defaulted_field<&K::byte_level>("byte_level", Bool{}),
    defaulted_field<&K::artifacts>("artifacts", List<Record<TokenizerArtifact>>{}),
    optional_field<&K::special_tokens>("special_tokens", Record<TokenFacts>{}),
};
constexpr RecordSchema kTokenizerSchema{"struct TokenizerFacts", kTokenizerFields, UnknownKeyPolicy::Reject};

using L = ConstraintLanguageFacts;
constexpr FieldSpec kLanguageFields[] = {
    required_field<&L::dialect>("dialect", Text{}),
    required_field<&L::version>("version", Text{}),
    required_field<&L::component>("component", Text{}),
};
constexpr RecordSchema kLanguageSchema{"struct ConstraintLanguageFacts", kLanguageFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kToolFields[] = {
    required_field<&ToolProtocolDeclaration::identity>("identity", Text{}),
    required_field<&ToolProtocolDeclaration::version>("version", Text{}),
};
constexpr RecordSchema kToolSchema{"struct ToolProtocolDeclaration", kToolFields, UnknownKeyPolicy::Reject};

using PF = PackageFacts;
constexpr FieldSpec kPackageFields[] = {
    optional_field<&PF::tokenizer>("tokenizer", Record<TokenizerFacts>{}),
    defaulted_field<&PF::constraint_languages>("constraint_languages", List<Record<ConstraintLanguageFacts>>{}),
    optional_field<&PF::tool_protocol>("tool_protocol", Record<ToolProtocolDeclaration>{}),
};
constexpr RecordSchema kPackageSchema{"struct PackageFacts", kPackageFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const TokenizerArtifact*) { return kPackageFactsArtifactSchema; }
const RecordSchema& record_schema(const TokenFacts*) { return kTokenSchema; }
const RecordSchema& record_schema(const TokenizerFacts*) { return kTokenizerSchema; }
const RecordSchema& record_schema(const ConstraintLanguageFacts*) { return kLanguageSchema; }
const RecordSchema& record_schema(const ToolProtocolDeclaration*) { return kToolSchema; }
const RecordSchema& record_schema(const PackageFacts*) { return kPackageSchema; }

}  // namespace talvo::metadata
