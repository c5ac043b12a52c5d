#include "talvo-metadata/sharding_facts.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

using TS = TensorShardFacts;
constexpr FieldSpec kTensorFields[] = {
    required_field<&TS::shard_axis>("shard_axis", Usize{}),
    required_field<&TS::max_shards>("max_shards", Usize{}),
    defaulted_field<&TS::replicated>("replicated", Set<Text>{}),
};
constexpr RecordSchema kTensorSchema{"struct TensorShardFacts", kTensorFields, UnknownKeyPolicy::Reject};

using PS = PipelineStageFacts;
constexpr FieldSpec kStageFields[] = {
    required_field<&PS::components>("components", List<Text>{}),
    defaulted_field<&PS::outputs>("outputs", List<Text>{}),
    defaulted_field<&PS::state_groups>("state_groups", Set<Text>{}),
};
constexpr RecordSchema kStageSchema{"struct PipelineStageFacts", kStageFields, UnknownKeyPolicy::Reject};

using E = ExpertShardFacts;
constexpr FieldSpec kExpertFields[] = {
    required_field<&E::expert_count>("expert_count", Usize{}),
    defaulted_field<&E::contiguous_groups_only>("contiguous_groups_only", Bool{}),
    defaulted_field<&E::replicated>("replicated", Set<Text>{}),
};
constexpr RecordSchema kExpertSchema{"struct ExpertShardFacts", kExpertFields, UnknownKeyPolicy::Reject};

using C = ShardingContract;
constexpr FieldSpec kShardingFactsContractFields[] = {
    defaulted_field<&C::tensor_parallel>("tensor_parallel", Map<Record<TensorShardFacts>>{}),
    defaulted_field<&C::pipeline_parallel>("pipeline_parallel", List<Record<PipelineStageFacts>>{}),
    optional_field<&C::expert_parallel>("expert_parallel", Record<ExpertShardFacts>{}),
};
constexpr RecordSchema kShardingFactsContractSchema{"struct ShardingContract", kShardingFactsContractFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const TensorShardFacts*) { return kTensorSchema; }
const RecordSchema& record_schema(const PipelineStageFacts*) { return kStageSchema; }
const RecordSchema& record_schema(const ExpertShardFacts*) { return kExpertSchema; }
const RecordSchema& record_schema(const ShardingContract*) { return kShardingFactsContractSchema; }

}  // namespace talvo::metadata
