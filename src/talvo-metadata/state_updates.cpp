#include "talvo-metadata/state_updates.hpp"

#include "dovra-support/text.hpp"

namespace talvo::metadata {
namespace {

namespace update = state_update;

constexpr RecordSchema kAppendSchema{"struct variant StateUpdateWire::Append", {}, UnknownKeyPolicy::Reject};
constexpr RecordSchema kReplaceSchema{"struct variant StateUpdateWire::Replace", {}, UnknownKeyPolicy::Reject};

constexpr FieldSpec kIndexedScatterFields[] = {
    required_field<&update::IndexedScatter::write_indices>("write_indices", Text{}),
    required_field<&update::IndexedScatter::capacity>("capacity", Text{}),
    defaulted_field<&update::IndexedScatter::write_indices_ports>("write_indices_ports", Map<Text>{}),
    defaulted_field<&update::IndexedScatter::kv_length_ports, Written::UnlessDefault>("kv_length_ports", Map<Text>{}),
};
constexpr RecordSchema kIndexedScatterSchema{"struct variant StateUpdateWire::IndexedScatter", kIndexedScatterFields,
                                             UnknownKeyPolicy::Reject};

constexpr std::string_view kUpdateTags[] = {"append", "replace", "indexed_scatter"};
constexpr TaggedVariant kUpdateVariants[] = {
    struct_variant<StateUpdateWire, 0>("Append"),
    struct_variant<StateUpdateWire, 1>("Replace"),
    struct_variant<StateUpdateWire, 2>("IndexedScatter"),
};
constexpr TaggedEnumSchema kUpdateSchema = tagged_enum<StateUpdateWire>(
    "StateUpdateWire", "internally tagged enum StateUpdateWire", kUpdateTags, kUpdateVariants);

constexpr FieldSpec kPortAliasFields[] = {
    required_field<&StatePortAlias::input>("input", Text{}),
    optional_field<&StatePortAlias::output>("output", Text{}),
    defaulted_field<&StatePortAlias::access, Written::UnlessDefault>("access", UnitEnum<StatePortAccess>{}),
    optional_field<&StatePortAlias::role>("role", UnitEnum<StatePortRole>{}),
    optional_field<&StatePortAlias::layer>("layer", Usize{}),
};
constexpr RecordSchema kPortAliasSchema{"struct StatePortAlias", kPortAliasFields, UnknownKeyPolicy::Reject};

constexpr FieldSpec kCapabilitiesFields[] = {
    optional_field<&StateGroupCapabilities::rollback_positions>("rollback_positions", Usize{}),
    defaulted_field<&StateGroupCapabilities::snapshot>("snapshot", Bool{}),
    defaulted_field<&StateGroupCapabilities::fork>("fork", Bool{}),
    defaulted_field<&StateGroupCapabilities::cascade, Written::UnlessDefault>("cascade", Set<Text>{}),
};
constexpr RecordSchema kCapabilitiesSchema{"struct StateGroupCapabilities", kCapabilitiesFields,
                                           UnknownKeyPolicy::Reject};

constexpr std::string_view kRoleDisplay[] = {"Key",         "Value",           "Combined", "CompressedKv",
                                             "CompressionCarry", "IndexKey", "IndexCarry"};

}  // namespace

namespace state_update {
const RecordSchema& record_schema(const Append*) { return kAppendSchema; }
const RecordSchema& record_schema(const Replace*) { return kReplaceSchema; }
const RecordSchema& record_schema(const IndexedScatter*) { return kIndexedScatterSchema; }
}  // namespace state_update

const TaggedEnumSchema& tagged_schema(const StateUpdateWire*) { return kUpdateSchema; }
const RecordSchema& record_schema(const StatePortAlias*) { return kPortAliasSchema; }
const RecordSchema& record_schema(const StateGroupCapabilities*) { return kCapabilitiesSchema; }

std::string_view state_port_role_display(StatePortRole role) { return kRoleDisplay[static_cast<size_t>(role)]; }

namespace state_update {
void debug_write(std::string& out, const StateUpdate& update) {
  if (std::holds_alternative<Append>(update)) {
    out += "Append";
  } else if (std::holds_alternative<Replace>(update)) {
    out += "Replace";
  } else {
    const auto& s = std::get<IndexedScatter>(update);
    dovra::support::DebugStruct(out, "IndexedScatter")
        .field("write_indices", s.write_indices)
        .field("capacity", s.capacity)
        .field("write_indices_ports", s.write_indices_ports)
        .field("kv_length_ports", s.kv_length_ports)
        .finish();
  }
}
}  // namespace state_update

}  // namespace talvo::metadata
