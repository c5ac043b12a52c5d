// The interface of a bare decoder graph by port name: the sequence input
// (token ids or embeddings), mask and position inputs, logits and hidden
// outputs, KV-cache and cross-attention ports, loop-carried state pairs,
// inputs that may be left out with their fill values, the ports of a
// static cache, and the KV cache's ownership, aliasing and layout. The
// reader keeps names as written and relates no key to another.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvo-metadata/kv_cache_layout.hpp"
#include "talvo-metadata/state_groups.hpp"
#include "talvo-metadata/tensor_contract.hpp"

namespace talvo::metadata {

// Ports of a fixed-capacity KV cache, per layer in the lists.
struct StaticCacheIoSpec {
  std::string write_indices_input;
  std::string kv_sequence_length_input;
  std::vector<std::string> key_cache_inputs;
  std::vector<std::string> value_cache_inputs;
  std::vector<std::string> key_cache_outputs;
  std::vector<std::string> value_cache_outputs;
  friend bool operator==(const StaticCacheIoSpec&, const StaticCacheIoSpec&) = default;
};
const RecordSchema& record_schema(const StaticCacheIoSpec*);

// The value fed in place of an input left out.
struct AbsentInputSpec {
  AbsentInputKind kind = AbsentInputKind::Zeros;
  std::vector<TensorDimension> shape;
  friend bool operator==(const AbsentInputSpec&, const AbsentInputSpec&) = default;
};
const RecordSchema& record_schema(const AbsentInputSpec*);

struct OptionalInputSpec {
  std::string presence;  // never empty: "presence keys must not be empty"
  AbsentInputSpec absent;
  friend bool operator==(const OptionalInputSpec&, const OptionalInputSpec&) = default;
};
const RecordSchema& record_schema(const OptionalInputSpec*);

// `output` is fed back into `input` on the next step. `init` and `update`
// are kept as written; their users accept "zeros" and "replace".
struct LoopStatePair {
  std::string input;
  std::string output;
  std::optional<std::string> init;
  std::optional<std::string> update;
  friend bool operator==(const LoopStatePair&, const LoopStatePair&) = default;
};
const RecordSchema& record_schema(const LoopStatePair*);

struct DecoderAbi {
  std::optional<SequenceInputKind> sequence_source;
  std::optional<KvOwnership> kv_ownership;
  std::optional<KvCacheLayout> kv_layout;
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::optional<std::string> logits_output;
  std::optional<std::string> hidden_output;
  std::optional<std::vector<std::string>> kv_inputs;
  std::optional<std::vector<std::string>> kv_outputs;
  std::optional<StateAliasing> aliasing;
  std::optional<std::string> encoder_hidden_states_input;
  std::optional<std::string> audio_features_input;
  std::optional<std::vector<std::string>> cross_kv_inputs;
  std::optional<std::vector<std::string>> cross_kv_outputs;
  std::optional<std::vector<LoopStatePair>> state_pairs;
  std::map<std::string, OptionalInputSpec> optional_inputs;  // by input name; null refused
  std::optional<StaticCacheIoSpec> static_cache;
  friend bool operator==(const DecoderAbi&, const DecoderAbi&) = default;
};
const RecordSchema& record_schema(const DecoderAbi*);

}  // namespace talvo::metadata
