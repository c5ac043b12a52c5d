// Sharding facts of the model section: how named tensors, pipeline stages and
// experts may be split. Every record refuses unknown keys; names are carried
// as written and compared with nothing while reading.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "talvo-metadata/schema.hpp"

namespace talvo::metadata {

struct TensorShardFacts {
  size_t shard_axis = 0;
  size_t max_shards = 0;
  std::set<std::string> replicated;
  friend bool operator==(const TensorShardFacts&, const TensorShardFacts&) = default;
};
const RecordSchema& record_schema(const TensorShardFacts*);

struct PipelineStageFacts {
  std::vector<std::string> components;
  std::vector<std::string> outputs;
  std::set<std::string> state_groups;
  friend bool operator==(const PipelineStageFacts&, const PipelineStageFacts&) = default;
};
const RecordSchema& record_schema(const PipelineStageFacts*);

struct ExpertShardFacts {
  size_t expert_count = 0;
  bool contiguous_groups_only = false;
  std::set<std::string> replicated;
  friend bool operator==(const ExpertShardFacts&, const ExpertShardFacts&) = default;
};
const RecordSchema& record_schema(const ExpertShardFacts*);

struct ShardingContract {
  std::map<std::string, TensorShardFacts> tensor_parallel;  // by tensor name
  std::vector<PipelineStageFacts> pipeline_parallel;
  std::optional<ExpertShardFacts> expert_parallel;
  friend bool operator==(const ShardingContract&, const ShardingContract&) = default;
};
const RecordSchema& record_schema(const ShardingContract*);

}  // namespace talvo::metadata
