// The parts of a state group that say how a step writes it (its update
// discipline), through which component ports state cells are read and
// written back (port aliases), and what the runtime may do with the state
// (capabilities).
//
// An update is written as a `StateUpdateWire`, tagged by "kind" (append,
// replace, indexed_scatter), and kept as a `StateUpdate`: the same
// alternatives, so the conversion is a move. `append` and `replace` carry no
// fields and refuse every key beside the tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "talvo-metadata/readers.hpp"
#include "talvo-metadata/tagged.hpp"
#include "talvo-metadata/unit_enums.hpp"

namespace talvo::metadata {

namespace state_update {
struct Append {
  friend bool operator==(const Append&, const Append&) = default;
};
struct Replace {
  friend bool operator==(const Replace&, const Replace&) = default;
};
// A sequence update into fixed-capacity buffers at per-row positions; the
// texts name a state cell (the write cursor) and a workflow value (the
// capacity), the maps go from component name to port name.
struct IndexedScatter {
  std::string write_indices;
  std::string capacity;
  std::map<std::string, std::string> write_indices_ports;
  std::map<std::string, std::string> kv_length_ports;
  friend bool operator==(const IndexedScatter&, const IndexedScatter&) = default;
};
const RecordSchema& record_schema(const Append*);
const RecordSchema& record_schema(const Replace*);
const RecordSchema& record_schema(const IndexedScatter*);
}  // namespace state_update

using StateUpdate = std::variant<state_update::Append, state_update::Replace, state_update::IndexedScatter>;

namespace state_update {
// The debug form: "Append", "Replace", or "IndexedScatter { write_indices:
// "w", capacity: "c", write_indices_ports: {...}, kv_length_ports: {...} }".
void debug_write(std::string& out, const StateUpdate& update);
}  // namespace state_update

// The written form of an update; its name is the one reading errors show.
struct StateUpdateWire : StateUpdate {
  using StateUpdate::StateUpdate;
};
const TaggedEnumSchema& tagged_schema(const StateUpdateWire*);

// Reads a StateUpdateWire and keeps it as a StateUpdate.
struct StateUpdateReader {
  using value_type = StateUpdate;
  static ReadResult read(Source& s, const ReadScope& scope, StateUpdate& out) {
    StateUpdateWire wire;
    DOVRA_TRY(Tagged<StateUpdateWire>::read(s, scope, wire));
    out = std::move(static_cast<StateUpdate&>(wire));
    return dovra::support::ok;
  }
  static WriteResult write(const StateUpdate& v) {
    return write_tagged(tagged_schema(static_cast<const StateUpdateWire*>(nullptr)), &v);
  }
};

enum class StatePortAccess : uint8_t { ReadWrite, ReadOnly };
TALVO_UNIT_ENUM_TABLE(StatePortAccess, "read_write", "read_only")

enum class StatePortRole : uint8_t { Key, Value, Combined, CompressedKv, CompressionCarry, IndexKey, IndexCarry };
TALVO_UNIT_ENUM_TABLE(StatePortRole, "key", "value", "combined", "compressed_kv", "compression_carry", "index_key",
                      "index_carry")

// How diagnostics print a role: "Key", "Value", ..., "IndexCarry".
std::string_view state_port_role_display(StatePortRole role);

// One component's ports for one state cell of a group.
struct StatePortAlias {
  std::string input;
  std::optional<std::string> output;
  StatePortAccess access = StatePortAccess::ReadWrite;
  std::optional<StatePortRole> role;
  std::optional<size_t> layer;
  friend bool operator==(const StatePortAlias&, const StatePortAlias&) = default;
};
const RecordSchema& record_schema(const StatePortAlias*);

struct StateGroupCapabilities {
  std::optional<size_t> rollback_positions;  // absent: rollback is impossible
  bool snapshot = false;
  bool fork = false;
  std::set<std::string> cascade;  // names of groups of the same state service
  friend bool operator==(const StateGroupCapabilities&, const StateGroupCapabilities&) = default;
};
const RecordSchema& record_schema(const StateGroupCapabilities*);

}  // namespace talvo::metadata
