#include "talvo-metadata/moe_facts.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

using R = MoERouterSpec;
constexpr FieldSpec kRouterFields[] = {
    required_field<&R::score_function>("score_function", Text{}),
    required_field<&R::selection_method>("selection_method", Text{}),
    required_field<&R::normalize_weights>("normalize_weights", Bool{}),
    required_field<&R::scaling_factor>("scaling_factor", F32{}),
    optional_field<&R::group_count>("group_count", Usize{}),
    optional_field<&R::groups_per_token>("groups_per_token", Usize{}),
    optional_field<&R::group_score>("group_score", Text{}),
};
constexpr RecordSchema kRouterSchema{"struct MoERouterSpec", kRouterFields, UnknownKeyPolicy::Skip};

using ME = MixtureOfExpertsSpec;
constexpr FieldSpec kMoeFields[] = {
    required_field<&ME::representation>("representation", Text{}),
    required_field<&ME::routed_expert_count>("routed_expert_count", Usize{}),
    required_field<&ME::shared_expert_count>("shared_expert_count", Usize{}),
    required_field<&ME::experts_per_token>("experts_per_token", Usize{}),
    required_field<&ME::expert_intermediate_size>("expert_intermediate_size", Usize{}),
    required_field<&ME::shared_expert_intermediate_size>("shared_expert_intermediate_size", Usize{}),
    required_field<&ME::activation>("activation", Text{}),
    required_field<&ME::router>("router", Record<MoERouterSpec>{}),
};
constexpr RecordSchema kMoeSchema{"struct MixtureOfExpertsSpec", kMoeFields, UnknownKeyPolicy::Skip};

}  // namespace

const RecordSchema& record_schema(const MoERouterSpec*) { return kRouterSchema; }
const RecordSchema& record_schema(const MixtureOfExpertsSpec*) { return kMoeSchema; }

}  // namespace talvo::metadata
