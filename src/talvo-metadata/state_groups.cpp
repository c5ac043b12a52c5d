#include "talvo-metadata/state_groups.hpp"

namespace talvo::metadata {
namespace {

namespace props = state_group_properties;

constexpr FieldSpec kCompressedAttentionFields[] = {
    required_field<&props::CompressedAttention::ratio>("ratio", UnitEnum<CompressedAttentionRatio>{}),
    required_field<&props::CompressedAttention::record_format>("record_format", UnitEnum<CompressedRecordFormat>{}),
    defaulted_field<&props::CompressedAttention::recurrence>("recurrence", UnitEnum<CompressedAttentionRecurrence>{}),
};
constexpr RecordSchema kCompressedAttentionSchema{"struct variant StateGroupProperties::CompressedAttention",
                                                  kCompressedAttentionFields, UnknownKeyPolicy::Reject};

constexpr std::string_view kPropertiesTags[] = {"compressed_attention"};
constexpr TaggedVariant kPropertiesVariants[] = {struct_variant<StateGroupProperties, 0>("CompressedAttention")};
constexpr TaggedEnumSchema kPropertiesSchema = tagged_enum<StateGroupProperties>(
    "StateGroupProperties", "internally tagged enum StateGroupProperties", kPropertiesTags, kPropertiesVariants);

constexpr FieldSpec kReuseFields[] = {
    defaulted_field<&StateReuse::prefix_reusable>("prefix_reusable", Bool{}),
    defaulted_field<&StateReuse::evictable_prefix>("evictable_prefix", Bool{}),
};
constexpr RecordSchema kReuseSchema{"struct StateReuse", kReuseFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kCheckpointFields[] = {
    required_field<&StateCheckpointContract::adapter>("adapter", Text{}),
    required_field<&StateCheckpointContract::version>("version", Text{}),
};
constexpr RecordSchema kCheckpointSchema{"struct StateCheckpointContract", kCheckpointFields,
                                         UnknownKeyPolicy::Reject};

// Only `kind` (0) and `layout` (3) are required, in either form.
constexpr FieldSpec kGroupFields[] = {
    required_field<&StateGroupContract::kind>("kind", UnitEnum<StateKind>{}),
    optional_field<&StateGroupContract::properties>("properties", Tagged<StateGroupProperties>{}),
    optional_field<&StateGroupContract::sequence_axis>("sequence_axis", Usize{}),
    required_field<&StateGroupContract::layout>("layout", Text{}),
    optional_field<&StateGroupContract::logical_lengths>("logical_lengths", Text{}),
    defaulted_field<&StateGroupContract::aliasing>("aliasing", UnitEnum<StateAliasing>{}),
    optional_field<&StateGroupContract::update>("update", StateUpdateReader{}),
    optional_field<&StateGroupContract::total_length>("total_length", Text{}),
    defaulted_field<&StateGroupContract::reuse>("reuse", Record<StateReuse>{}),
    defaulted_field<&StateGroupContract::capabilities>("capabilities", Record<StateGroupCapabilities>{}),
    optional_field<&StateGroupContract::checkpoint>("checkpoint", Record<StateCheckpointContract>{}),
    defaulted_field<&StateGroupContract::ports>("ports", Map<Map<Record<StatePortAlias>>>{}),
};
constexpr RecordSchema kGroupSchema{"struct StateGroupContract", kGroupFields, UnknownKeyPolicy::Reject};

constexpr std::string_view kKindDisplay[] = {"FullAttention",  "SlidingAttention", "MultiLatentAttention",
                                             "CompressedAttention", "Recurrent", "CrossAttention",
                                             "Encoder"};

}  // namespace

namespace state_group_properties {
const RecordSchema& record_schema(const CompressedAttention*) { return kCompressedAttentionSchema; }
const TaggedEnumSchema& tagged_schema(const StateGroupProperties*) { return kPropertiesSchema; }
}  // namespace state_group_properties

const RecordSchema& record_schema(const StateReuse*) { return kReuseSchema; }
const RecordSchema& record_schema(const StateCheckpointContract*) { return kCheckpointSchema; }
const RecordSchema& record_schema(const StateGroupContract*) { return kGroupSchema; }

std::string_view state_kind_display(StateKind kind) { return kKindDisplay[static_cast<size_t>(kind)]; }

}  // namespace talvo::metadata
