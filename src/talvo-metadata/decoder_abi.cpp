#include "talvo-metadata/decoder_abi.hpp"

namespace talvo::metadata {
namespace {

using Names = List<Text>;

// A presence key is refused as soon as it is read empty, before any later key.
struct PresenceKey {
  using value_type = std::string;
  static ReadResult read(Source& s, const ReadScope& scope, std::string& out) {
    DOVRA_TRY(Text::read(s, scope, out));
    if (out.empty()) return dovra::support::err(s.custom("presence keys must not be empty"));
    return dovra::support::ok;
  }
  static WriteResult write(const std::string& v) { return Text::write(v); }
};

constexpr FieldSpec kStaticCacheFields[] = {
    required_field<&StaticCacheIoSpec::write_indices_input>("write_indices_input", Text{}),
    required_field<&StaticCacheIoSpec::kv_sequence_length_input>("kv_sequence_length_input", Text{}),
    required_field<&StaticCacheIoSpec::key_cache_inputs>("key_cache_inputs", Names{}),
    required_field<&StaticCacheIoSpec::value_cache_inputs>("value_cache_inputs", Names{}),
    required_field<&StaticCacheIoSpec::key_cache_outputs>("key_cache_outputs", Names{}),
    required_field<&StaticCacheIoSpec::value_cache_outputs>("value_cache_outputs", Names{}),
};
constexpr RecordSchema kStaticCacheSchema{"struct StaticCacheIoSpec", kStaticCacheFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kAbsentFields[] = {
    required_field<&AbsentInputSpec::kind>("kind", UnitEnum<AbsentInputKind>{}),
    required_field<&AbsentInputSpec::shape>("shape", List<Untagged<TensorDimension>>{}),
};
constexpr RecordSchema kAbsentSchema{"struct AbsentInputSpec", kAbsentFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kOptionalInputFields[] = {
    required_field<&OptionalInputSpec::presence>("presence", PresenceKey{}),
    required_field<&OptionalInputSpec::absent>("absent", Record<AbsentInputSpec>{}),
};
constexpr RecordSchema kOptionalInputSchema{"struct OptionalInputSpec", kOptionalInputFields,
                                            UnknownKeyPolicy::Skip};

constexpr FieldSpec kStatePairFields[] = {
    required_field<&LoopStatePair::input>("input", Text{}),
    required_field<&LoopStatePair::output>("output", Text{}),
    optional_field<&LoopStatePair::init>("init", Text{}),
    optional_field<&LoopStatePair::update>("update", Text{}),
};
constexpr RecordSchema kStatePairSchema{"struct LoopStatePair", kStatePairFields, UnknownKeyPolicy::Skip};

constexpr FieldSpec kDecoderAbiFields[] = {
    optional_field<&DecoderAbi::sequence_source>("sequence_source", UnitEnum<SequenceInputKind>{}),
    optional_field<&DecoderAbi::kv_ownership>("kv_ownership", UnitEnum<KvOwnership>{}),
    optional_field<&DecoderAbi::kv_layout>("kv_layout", Untagged<KvCacheLayout>{}),
    optional_field<&DecoderAbi::token_input>("token_input", Text{}),
    optional_field<&DecoderAbi::inputs_embeds_input>("inputs_embeds_input", Text{}),
    optional_field<&DecoderAbi::attention_mask_input>("attention_mask_input", Text{}),
    optional_field<&DecoderAbi::position_ids_input>("position_ids_input", Text{}),
    optional_field<&DecoderAbi::logits_output>("logits_output", Text{}),
    optional_field<&DecoderAbi::hidden_output>("hidden_output", Text{}),
    optional_field<&DecoderAbi::kv_inputs>("kv_inputs", Names{}),
    optional_field<&DecoderAbi::kv_outputs>("kv_outputs", Names{}),
    optional_field<&DecoderAbi::aliasing>("aliasing", UnitEnum<StateAliasing>{}),
    optional_field<&DecoderAbi::encoder_hidden_states_input>("encoder_hidden_states_input", Text{}),
    optional_field<&DecoderAbi::audio_features_input>("audio_features_input", Text{}),
    optional_field<&DecoderAbi::cross_kv_inputs>("cross_kv_inputs", Names{}),
    optional_field<&DecoderAbi::cross_kv_outputs>("cross_kv_outputs", Names{}),
    optional_field<&DecoderAbi::state_pairs>("state_pairs", List<Record<LoopStatePair>>{}),
    defaulted_field<&DecoderAbi::optional_inputs>("optional_inputs", Map<Record<OptionalInputSpec>>{}),
    optional_field<&DecoderAbi::static_cache>("static_cache", Record<StaticCacheIoSpec>{}),
};
constexpr RecordSchema kDecoderAbiSchema{"struct DecoderAbi", kDecoderAbiFields, UnknownKeyPolicy::Reject};

}  // namespace

const RecordSchema& record_schema(const StaticCacheIoSpec*) { return kStaticCacheSchema; }
const RecordSchema& record_schema(const AbsentInputSpec*) { return kAbsentSchema; }
const RecordSchema& record_schema(const OptionalInputSpec*) { return kOptionalInputSchema; }
const RecordSchema& record_schema(const LoopStatePair*) { return kStatePairSchema; }
const RecordSchema& record_schema(const DecoderAbi*) { return kDecoderAbiSchema; }

}  // namespace talvo::metadata
