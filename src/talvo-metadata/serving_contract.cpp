#include "talvo-metadata/serving_contract.hpp"

namespace talvo::metadata {
namespace {

namespace continuation = session_continuation;

constexpr FieldSpec kStateServiceFields[] = {
    defaulted_field<&StateServiceContract::groups>("groups", Map<Record<StateGroupContract>>{}),
};
constexpr RecordSchema kStateServiceSchema{"struct StateServiceContract", kStateServiceFields,
                                           UnknownKeyPolicy::Reject};

constexpr FieldSpec kServingFields[] = {
    required_field<&ServingServiceContract::active>("active", Text{}),
    required_field<&ServingServiceContract::done>("done", Text{}),
    optional_field<&ServingServiceContract::accepted_len>("accepted_len", Text{}),
    required_field<&ServingServiceContract::state_service>("state_service", Record<StateServiceContract>{}),
};
constexpr RecordSchema kServingSchema{"struct ServingServiceContract", kServingFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kPromptPrefixFields[] = {
    required_field<&continuation::PromptPrefix::prompt_input>("prompt_input", Text{}),
    required_field<&continuation::PromptPrefix::tokens_output>("tokens_output", Text{}),
};
constexpr RecordSchema kPromptPrefixSchema{"struct variant SessionContinuation::PromptPrefix", kPromptPrefixFields,
                                           UnknownKeyPolicy::Reject};

constexpr std::string_view kContinuationTags[] = {"prompt_prefix"};
constexpr TaggedVariant kContinuationVariants[] = {struct_variant<SessionContinuation, 0>("PromptPrefix")};
constexpr TaggedEnumSchema kContinuationSchema = tagged_enum<SessionContinuation>(
    "SessionContinuation", "internally tagged enum SessionContinuation", kContinuationTags, kContinuationVariants);

constexpr FieldSpec kLeaseFields[] = {
    defaulted_field<&SessionLeaseContract::policy>("policy", UnitEnum<SessionMutationPolicy>{}),
    optional_field<&SessionLeaseContract::ttl_seconds>("ttl_seconds", U64{}),
    defaulted_field<&SessionLeaseContract::optimistic_metadata_version>("optimistic_metadata_version", Bool{}),
    optional_field<&SessionLeaseContract::continuation>("continuation", Tagged<SessionContinuation>{}),
};
constexpr RecordSchema kLeaseSchema{"struct SessionLeaseContract", kLeaseFields, UnknownKeyPolicy::Reject};

}  // namespace

namespace session_continuation {
const RecordSchema& record_schema(const PromptPrefix*) { return kPromptPrefixSchema; }
const TaggedEnumSchema& tagged_schema(const SessionContinuation*) { return kContinuationSchema; }
}  // namespace session_continuation

const RecordSchema& record_schema(const StateServiceContract*) { return kStateServiceSchema; }
const RecordSchema& record_schema(const ServingServiceContract*) { return kServingSchema; }
const RecordSchema& record_schema(const SessionLeaseContract*) { return kLeaseSchema; }

}  // namespace talvo::metadata
