#include "talvo-metadata/moe_facts.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

using R = MoERouterSpec;
constexpr FieldSpec kRouterFields[] = {
    field<&R::score_function>("score_function", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&R::selection_method>("selection_method", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&R::normalize_weights>("normalize_weights", Bool{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&R::scaling_factor>("scaling_factor", F32{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&R::group_count>("group_count", Usize{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&R::groups_per_token>("groups_per_token", Usize{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&R::group_score>("group_score", Text{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
constexpr RecordSchema kRouterSchema{"struct MoERouterSpec", kRouterFields, UnknownKeyPolicy::Skip};

using M = MixtureOfExpertsSpec;
constexpr FieldSpec kMoeFields[] = {
    field<&M::representation>("representation", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&M::routed_expert_count>("routed_expert_count", Usize{}, Nulls::Refused, Absent::Required,
                                   Absent::Required),
    field<&M::shared_expert_count>("shared_expert_count", Usize{}, Nulls::Refused, Absent::Required,
                                   Absent::Required),
    field<&M::experts_per_token>("experts_per_token", Usize{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&M::expert_intermediate_size>("expert_intermediate_size", Usize{}, Nulls::Refused, Absent::Required,
                                        Absent::Required),
    field<&M::shared_expert_intermediate_size>("shared_expert_intermediate_size", Usize{}, Nulls::Refused,
                                               Absent::Required, Absent::Required),
    field<&M::activation>("activation", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&M::router>("router", Record<MoERouterSpec>{}, Nulls::Refused, Absent::Required, Absent::Required),
};
constexpr RecordSchema kMoeSchema{"struct MixtureOfExpertsSpec", kMoeFields, UnknownKeyPolicy::Skip};

}  // namespace

const RecordSchema& record_schema(const MoERouterSpec*) { return kRouterSchema; }
const RecordSchema& record_schema(const MixtureOfExpertsSpec*) { return kMoeSchema; }

}  // namespace talvo::metadata
