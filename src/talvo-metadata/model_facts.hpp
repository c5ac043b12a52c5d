// The model section of the metadata document: attention layout, context
// window, vocabulary, runtime switches, mixture of experts and sharding.
//
// Every record here skips unknown keys except RuntimeConfigurable, which
// refuses them (a `chunk_size` placed beside `prefix_cache` instead of under
// `chunked_prefill` is an error, not a silently dropped setting). In the
// array form a member marked "may end early" may be left off even when a
// later one may not, so a short array reports the next member that may not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "talvo-metadata/moe_facts.hpp"
#include "talvo-metadata/sharding_facts.hpp"
#include "talvo-metadata/schema.hpp"
#include "talvo-metadata/unit_enums.hpp"

namespace talvo::metadata {

// When one key sequence length may stand for the whole batch.
enum class SequenceLengthScalarBroadcast : uint8_t { UnitBatch };
TALVO_UNIT_ENUM_TABLE(SequenceLengthScalarBroadcast, "unit_batch")

struct KeySequenceLengthsSpec {
  std::optional<SequenceLengthScalarBroadcast> scalar_broadcast;
  friend bool operator==(const KeySequenceLengthsSpec&, const KeySequenceLengthsSpec&) = default;
};
const RecordSchema& record_schema(const KeySequenceLengthsSpec*);

struct AttentionConfig {
  std::string type;  // any text; "group_query_attention", "multi_head_attention", ...
  std::optional<size_t> num_kv_heads;
  std::optional<size_t> num_attention_heads;
  std::optional<size_t> head_dim;
  std::optional<size_t> sliding_window;  // 0 is refused by engine loading, not here
  std::optional<size_t> sink_tokens;
  std::optional<KeySequenceLengthsSpec> key_sequence_lengths;
  std::optional<std::string> fallback_behavior;
  friend bool operator==(const AttentionConfig&, const AttentionConfig&) = default;
};
const RecordSchema& record_schema(const AttentionConfig*);

struct ChunkedPrefillConfig {
  std::optional<size_t> chunk_size;
  friend bool operator==(const ChunkedPrefillConfig&, const ChunkedPrefillConfig&) = default;
};
const RecordSchema& record_schema(const ChunkedPrefillConfig*);

struct RuntimeConfigurable {
  std::optional<bool> prefix_cache;
  std::optional<ChunkedPrefillConfig> chunked_prefill;
  friend bool operator==(const RuntimeConfigurable&, const RuntimeConfigurable&) = default;
};
const RecordSchema& record_schema(const RuntimeConfigurable*);

struct ModelCapabilities {
  std::optional<AttentionConfig> attention;
  std::optional<size_t> max_sequence_length;
  std::optional<size_t> vocab_size;
  std::optional<RuntimeConfigurable> runtime_configurable;
  std::optional<MixtureOfExpertsSpec> mixture_of_experts;
  std::optional<ShardingContract> sharding;
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};
const RecordSchema& record_schema(const ModelCapabilities*);

}  // namespace talvo::metadata
