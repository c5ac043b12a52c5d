#include "talvo-metadata/model_facts.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

constexpr FieldSpec kKeyLengthsFields[] = {
    optional_field<&KeySequenceLengthsSpec::scalar_broadcast>("scalar_broadcast",
                                                              UnitEnum<SequenceLengthScalarBroadcast>{}),
};
constexpr RecordSchema kKeyLengthsSchema{"struct KeySequenceLengthsSpec", kKeyLengthsFields, UnknownKeyPolicy::Skip};

using A = AttentionConfig;
constexpr FieldSpec kAttentionFields[] = {
    required_field<&A::type>("type", Text{}),
    optional_field<&A::num_kv_heads>("num_kv_heads", Usize{}, Absent::Required),
    optional_field<&A::num_attention_heads>("num_attention_heads", Usize{}, Absent::Required),
    optional_field<&A::head_dim>("head_dim", Usize{}, Absent::Required),
    optional_field<&A::sliding_window>("sliding_window", Usize{}, Absent::Required),
    optional_field<&A::sink_tokens>("sink_tokens", Usize{}, Absent::Required),
    optional_field<&A::key_sequence_lengths>("key_sequence_lengths", Record<KeySequenceLengthsSpec>{}),
    optional_field<&A::fallback_behavior>("fallback_behavior", Text{}, Absent::Required),
};
constexpr RecordSchema kAttentionSchema{"struct AttentionConfig", kAttentionFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kChunkedFields[] = {
    optional_field<&ChunkedPrefillConfig::chunk_size>("chunk_size", Usize{}, Absent::Required),
};
constexpr RecordSchema kChunkedSchema{"struct ChunkedPrefillConfig", kChunkedFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kModelFactsRuntimeFields[] = {
    optional_field<&RuntimeConfigurable::prefix_cache>("prefix_cache", Bool{}, Absent::Required),
    optional_field<&RuntimeConfigurable::chunked_prefill>("chunked_prefill", Record<ChunkedPrefillConfig>{},
                                                          Absent::Required),
};
constexpr RecordSchema kModelFactsRuntimeSchema{"struct RuntimeConfigurable", kModelFactsRuntimeFields, UnknownKeyPolicy::Reject};

using MC = ModelCapabilities;
constexpr FieldSpec kModelFields[] = {
    optional_field<&MC::attention>("attention", Record<AttentionConfig>{}, Absent::Required),
    optional_field<&MC::max_sequence_length>("max_sequence_length", Usize{}, Absent::Required),
    optional_field<&MC::vocab_size>("vocab_size", Usize{}),
    optional_field<&MC::runtime_configurable>("runtime_configurable", Record<RuntimeConfigurable>{}, Absent::Required),
    optional_field<&MC::mixture_of_experts>("mixture_of_experts", Record<MixtureOfExpertsSpec>{}),
    optional_field<&MC::sharding>("sharding", Record<ShardingContract>{}),
};
constexpr RecordSchema kModelSchema{"struct ModelCapabilities", kModelFields, UnknownKeyPolicy::Skip};

}  // namespace

const RecordSchema& record_schema(const KeySequenceLengthsSpec*) { return kKeyLengthsSchema; }
const RecordSchema& record_schema(const AttentionConfig*) { return kAttentionSchema; }
const RecordSchema& record_schema(const ChunkedPrefillConfig*) { return kChunkedSchema; }
const RecordSchema& record_schema(const RuntimeConfigurable*) { return kModelFactsRuntimeSchema; }
const RecordSchema& record_schema(const ModelCapabilities*) { return kModelSchema; }

}  // namespace talvo::metadata
