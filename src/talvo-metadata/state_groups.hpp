// One state group of the runtime's state service: a KV cache, a recurrent or
// cross-attention state or an encoder state, with the layout of its buffers,
// its update discipline, the component ports that read and write the cells it
// holds, what the runtime may do with it, and an optional portable
// checkpoint. Only compressed-attention groups carry `properties`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "talvo-metadata/state_updates.hpp"

namespace talvo::metadata {

enum class StateKind : uint8_t {
  FullAttention,
  SlidingAttention,
  MultiLatentAttention,
  CompressedAttention,
  Recurrent,
  CrossAttention,
  Encoder,
};
TALVO_UNIT_ENUM_TABLE(StateKind, "full_attention", "sliding_attention", "multi_latent_attention",
                      "compressed_attention", "recurrent", "cross_attention", "encoder")

// How messages show a kind: "FullAttention", ..., "Encoder".
std::string_view state_kind_display(StateKind kind);

// Whether a read-write alias's output may share its input's buffer.
enum class StateAliasing : uint8_t { Permitted, Required, Forbidden };
TALVO_UNIT_ENUM_TABLE(StateAliasing, "permitted", "required", "forbidden")

namespace state_group_properties {
struct CompressedAttention {
  CompressedAttentionRatio ratio = CompressedAttentionRatio::Ratio4;
  CompressedRecordFormat record_format = CompressedRecordFormat::F32;
  CompressedAttentionRecurrence recurrence = CompressedAttentionRecurrence::Standard;
  friend bool operator==(const CompressedAttention&, const CompressedAttention&) = default;
};
const RecordSchema& record_schema(const CompressedAttention*);
}  // namespace state_group_properties

// Tagged by "kind"; its one variant is `compressed_attention`.
using StateGroupProperties = std::variant<state_group_properties::CompressedAttention>;

namespace state_group_properties {
// Beside the variant, where argument-dependent lookup finds it.
const TaggedEnumSchema& tagged_schema(const StateGroupProperties*);
}  // namespace state_group_properties

struct StateReuse {
  bool prefix_reusable = false;
  bool evictable_prefix = false;
  friend bool operator==(const StateReuse&, const StateReuse&) = default;
};
const RecordSchema& record_schema(const StateReuse*);

// A portable checkpoint adapter, named by its registry identity and version.
struct StateCheckpointContract {
  std::string adapter;
  std::string version;
  friend bool operator==(const StateCheckpointContract&, const StateCheckpointContract&) = default;
};
const RecordSchema& record_schema(const StateCheckpointContract*);

// The group's own name is its key in the state service's map.
struct StateGroupContract {
  StateKind kind = StateKind::FullAttention;
  std::optional<StateGroupProperties> properties;
  std::optional<size_t> sequence_axis;
  std::string layout;  // kept as written; "" is the lowering's to refuse
  std::optional<std::string> logical_lengths;
  StateAliasing aliasing = StateAliasing::Forbidden;
  std::optional<StateUpdate> update;
  std::optional<std::string> total_length;
  StateReuse reuse;
  StateGroupCapabilities capabilities;
  std::optional<StateCheckpointContract> checkpoint;
  // component name -> state cell name -> alias
  std::map<std::string, std::map<std::string, StatePortAlias>> ports;
  friend bool operator==(const StateGroupContract&, const StateGroupContract&) = default;
};
const RecordSchema& record_schema(const StateGroupContract*);

}  // namespace talvo::metadata
