#include "talvo-metadata/model_facts.hpp"

#include "talvo-metadata/readers.hpp"

namespace talvo::metadata {
namespace {

constexpr FieldSpec kKeyLengthsFields[] = {
    field<&KeySequenceLengthsSpec::scalar_broadcast>("scalar_broadcast", UnitEnum<SequenceLengthScalarBroadcast>{},
                                                     Nulls::AreNone, Absent::Default, Absent::Default),
};
constexpr RecordSchema kKeyLengthsSchema{"struct KeySequenceLengthsSpec", kKeyLengthsFields, UnknownKeyPolicy::Skip};

using A = AttentionConfig;
constexpr FieldSpec kAttentionFields[] = {
    field<&A::type>("type", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&A::num_kv_heads>("num_kv_heads", Usize{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&A::num_attention_heads>("num_attention_heads", Usize{}, Nulls::AreNone, Absent::Default,
                                   Absent::Required),
    field<&A::head_dim>("head_dim", Usize{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&A::sliding_window>("sliding_window", Usize{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&A::sink_tokens>("sink_tokens", Usize{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&A::key_sequence_lengths>("key_sequence_lengths", Record<KeySequenceLengthsSpec>{}, Nulls::AreNone,
                                    Absent::Default, Absent::Default),
    field<&A::fallback_behavior>("fallback_behavior", Text{}, Nulls::AreNone, Absent::Default, Absent::Required),
};
constexpr RecordSchema kAttentionSchema{"struct AttentionConfig", kAttentionFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kChunkedFields[] = {
    field<&ChunkedPrefillConfig::chunk_size>("chunk_size", Usize{}, Nulls::AreNone, Absent::Default,
                                             Absent::Required),
};
constexpr RecordSchema kChunkedSchema{"struct ChunkedPrefillConfig", kChunkedFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kRuntimeFields[] = {
    field<&RuntimeConfigurable::prefix_cache>("prefix_cache", Bool{}, Nulls::AreNone, Absent::Default,
                                              Absent::Required),
    field<&RuntimeConfigurable::chunked_prefill>("chunked_prefill", Record<ChunkedPrefillConfig>{}, Nulls::AreNone,
                                                 Absent::Default, Absent::Required),
};
constexpr RecordSchema kRuntimeSchema{"struct RuntimeConfigurable", kRuntimeFields, UnknownKeyPolicy::Reject};

using M = ModelCapabilities;
constexpr FieldSpec kModelFields[] = {
    field<&M::attention>("attention", Record<AttentionConfig>{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&M::max_sequence_length>("max_sequence_length", Usize{}, Nulls::AreNone, Absent::Default,
                                   Absent::Required),
    field<&M::vocab_size>("vocab_size", Usize{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&M::runtime_configurable>("runtime_configurable", Record<RuntimeConfigurable>{}, Nulls::AreNone,
                                    Absent::Default, Absent::Required),
    field<&M::mixture_of_experts>("mixture_of_experts", Record<MixtureOfExpertsSpec>{}, Nulls::AreNone,
                                  Absent::Default, Absent::Default),
    field<&M::sharding>("sharding", Record<ShardingContract>{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
constexpr RecordSchema kModelSchema{"struct ModelCapabilities", kModelFields, UnknownKeyPolicy::Skip};

}  // namespace

const RecordSchema& record_schema(const KeySequenceLengthsSpec*) { return kKeyLengthsSchema; }
const RecordSchema& record_schema(const AttentionConfig*) { return kAttentionSchema; }
const RecordSchema& record_schema(const ChunkedPrefillConfig*) { return kChunkedSchema; }
const RecordSchema& record_schema(const RuntimeConfigurable*) { return kRuntimeSchema; }
const RecordSchema& record_schema(const ModelCapabilities*) { return kModelSchema; }

}  // namespace talvo::metadata
