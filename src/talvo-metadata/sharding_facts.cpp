#include "talvo-metadata/sharding_facts.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

using T = TensorShardFacts;
constexpr FieldSpec kTensorFields[] = {
    field<&T::shard_axis>("shard_axis", Usize{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&T::max_shards>("max_shards", Usize{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&T::replicated>("replicated", Set<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
};
constexpr RecordSchema kTensorSchema{"struct TensorShardFacts", kTensorFields, UnknownKeyPolicy::Reject};

using P = PipelineStageFacts;
constexpr FieldSpec kStageFields[] = {
    field<&P::components>("components", List<Text>{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&P::outputs>("outputs", List<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&P::state_groups>("state_groups", Set<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
};
constexpr RecordSchema kStageSchema{"struct PipelineStageFacts", kStageFields, UnknownKeyPolicy::Reject};

using E = ExpertShardFacts;
constexpr FieldSpec kExpertFields[] = {
    field<&E::expert_count>("expert_count", Usize{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&E::contiguous_groups_only>("contiguous_groups_only", Bool{}, Nulls::Refused, Absent::Default,
                                      Absent::Default),
    field<&E::replicated>("replicated", Set<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
};
constexpr RecordSchema kExpertSchema{"struct ExpertShardFacts", kExpertFields, UnknownKeyPolicy::Reject};

using C = ShardingContract;
constexpr FieldSpec kContractFields[] = {
    field<&C::tensor_parallel>("tensor_parallel", Map<Record<TensorShardFacts>>{}, Nulls::Refused, Absent::Default,
                               Absent::Default),
    field<&C::pipeline_parallel>("pipeline_parallel", List<Record<PipelineStageFacts>>{}, Nulls::Refused,
                                 Absent::Default, Absent::Default),
    field<&C::expert_parallel>("expert_parallel", Record<ExpertShardFacts>{}, Nulls::AreNone, Absent::Default,
                               Absent::Default),
};
constexpr RecordSchema kContractSchema{"struct ShardingContract", kContractFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const TensorShardFacts*) { return kTensorSchema; }
const RecordSchema& record_schema(const PipelineStageFacts*) { return kStageSchema; }
const RecordSchema& record_schema(const ExpertShardFacts*) { return kExpertSchema; }
const RecordSchema& record_schema(const ShardingContract*) { return kContractSchema; }

}  // namespace talvo::metadata
