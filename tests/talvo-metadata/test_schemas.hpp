// Small records for the engine's tests, shaped like the document's own: a
// lenient record that skips unknown keys, strict ones that reject them, one
// whose array form defaults a field before a required one, lists, sets, maps,
// unit enumerations and a recursive record for the nesting budgets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "talvo-metadata/load.hpp"

namespace talvo::metadata::testing {

enum class Mutation { Exclusive, CopyOnWrite };
inline constexpr std::string_view kMutationNames[] = {"exclusive", "copy_on_write"};
inline constexpr VariantTable kMutationTable{"Mutation", kMutationNames};
inline const VariantTable& variant_table(const Mutation*) { return kMutationTable; }

enum class Container { Raw, Wav };
inline constexpr std::string_view kContainerNames[] = {"raw", "wav"};
inline constexpr VariantTable kContainerTable{"Container", kContainerNames};
inline const VariantTable& variant_table(const Container*) { return kContainerTable; }

enum class Eviction { Lru };
inline constexpr std::string_view kEvictionNames[] = {"lru"};
inline constexpr VariantTable kEvictionTable{"Eviction", kEvictionNames};
inline const VariantTable& variant_table(const Eviction*) { return kEvictionTable; }

enum class Management { Workflow, Runtime, External };
inline constexpr std::string_view kManagementNames[] = {"workflow", "runtime", "external"};
inline constexpr VariantTable kManagementTable{"Management", kManagementNames};
inline const VariantTable& variant_table(const Management*) { return kManagementTable; }

// Skips unknown keys; its one field may be left out of neither form's end.
struct Chunk {
  std::optional<size_t> chunk_size;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
inline constexpr FieldSpec kChunkFields[] = {
    field<&Chunk::chunk_size>("chunk_size", Usize{}, Nulls::AreNone, Absent::Default, Absent::Required),
};
inline constexpr RecordSchema kChunkSchema{"struct Chunk", kChunkFields, UnknownKeyPolicy::Skip};
inline const RecordSchema& record_schema(const Chunk*) { return kChunkSchema; }

// Rejects unknown keys; both fields may be left out of a mapping, not of an array.
struct Switches {
  std::optional<bool> prefix_cache;
  std::optional<Chunk> chunked_prefill;
  friend bool operator==(const Switches&, const Switches&) = default;
};
inline constexpr FieldSpec kSwitchesFields[] = {
    field<&Switches::prefix_cache>("prefix_cache", Bool{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&Switches::chunked_prefill>("chunked_prefill", Record<Chunk>{}, Nulls::AreNone, Absent::Default,
                                      Absent::Required),
};
inline constexpr RecordSchema kSwitchesSchema{"struct Switches", kSwitchesFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Switches*) { return kSwitchesSchema; }

// Skips unknown keys.
struct Attention {
  std::string type;
  std::optional<size_t> num_kv_heads;
  std::optional<Switches> switches;
  std::optional<Mutation> mutation;
  friend bool operator==(const Attention&, const Attention&) = default;
};
inline constexpr FieldSpec kAttentionFields[] = {
    field<&Attention::type>("type", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&Attention::num_kv_heads>("num_kv_heads", Usize{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&Attention::switches>("switches", Record<Switches>{}, Nulls::AreNone, Absent::Default, Absent::Required),
    field<&Attention::mutation>("mutation", UnitEnum<Mutation>{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kAttentionSchema{"struct Attention", kAttentionFields, UnknownKeyPolicy::Skip};
inline const RecordSchema& record_schema(const Attention*) { return kAttentionSchema; }

// A defaulted field (vocab) before a required one (switches) in the array form.
struct Capabilities {
  std::optional<Attention> attention;
  std::optional<size_t> max_sequence_length;
  std::optional<size_t> vocab;
  std::optional<Switches> switches;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
inline constexpr FieldSpec kCapabilitiesFields[] = {
    field<&Capabilities::attention>("attention", Record<Attention>{}, Nulls::AreNone, Absent::Default,
                                    Absent::Required),
    field<&Capabilities::max_sequence_length>("max_sequence_length", Usize{}, Nulls::AreNone, Absent::Default,
                                              Absent::Required),
    field<&Capabilities::vocab>("vocab", Usize{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Capabilities::switches>("switches", Record<Switches>{}, Nulls::AreNone, Absent::Default,
                                   Absent::Required),
};
inline constexpr RecordSchema kCapabilitiesSchema{"struct Capabilities", kCapabilitiesFields,
                                                  UnknownKeyPolicy::Skip};
inline const RecordSchema& record_schema(const Capabilities*) { return kCapabilitiesSchema; }

// Rejects unknown keys; every container and number kind, and stated defaults.
struct Port {
  std::string name;
  std::vector<std::string> dims;
  std::set<std::string> tags;
  std::map<std::string, Attention> heads;
  uint32_t count = 7;
  float scale = 1.5f;
  Mutation mutation = Mutation::CopyOnWrite;
  std::optional<Container> container;
  std::optional<Eviction> eviction;
  std::optional<Management> management;
  std::optional<int32_t> offset;
  std::optional<double> ratio;
  std::optional<uint16_t> lanes;
  std::optional<int64_t> delta;
  std::optional<uint64_t> big;
  std::optional<std::vector<float>> weights;
  friend bool operator==(const Port&, const Port&) = default;
};
inline constexpr FieldSpec kPortFields[] = {
    field<&Port::name>("name", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&Port::dims>("dims", List<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Port::tags>("tags", Set<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Port::heads>("heads", Map<Record<Attention>>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Port::count>("count", U32{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Port::scale>("scale", F32{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Port::mutation>("mutation", UnitEnum<Mutation>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Port::container>("container", UnitEnum<Container>{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Port::eviction>("eviction", UnitEnum<Eviction>{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Port::management>("management", UnitEnum<Management>{}, Nulls::AreNone, Absent::Default,
                             Absent::Default),
    field<&Port::offset>("offset", I32{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Port::ratio>("ratio", F64{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Port::lanes>("lanes", U16{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Port::delta>("delta", I64{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Port::big>("big", U64{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Port::weights>("weights", List<F32>{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kPortSchema{"struct Port", kPortFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Port*) { return kPortSchema; }

// The root: every field may be left out of either form.
struct Doc {
  std::optional<std::string> schema_version;
  std::optional<Capabilities> model;
  std::vector<Port> ports;
  std::map<std::string, std::string> labels;
  friend bool operator==(const Doc&, const Doc&) = default;
};
inline constexpr FieldSpec kDocFields[] = {
    field<&Doc::schema_version>("schema_version", Text{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Doc::model>("model", Record<Capabilities>{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Doc::ports>("ports", List<Record<Port>>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Doc::labels>("labels", Map<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kDocSchema{"struct Doc", kDocFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Doc*) { return kDocSchema; }

// Two required keys, for the order in which missing keys are reported.
struct Pair {
  std::string first;
  std::string second;
  friend bool operator==(const Pair&, const Pair&) = default;
};
inline constexpr FieldSpec kPairFields[] = {
    field<&Pair::first>("first", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&Pair::second>("second", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
};
inline constexpr RecordSchema kPairSchema{"struct Pair", kPairFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Pair*) { return kPairSchema; }

// Nests itself, for the nesting budgets.
struct Node {
  std::vector<Node> kids;
  friend bool operator==(const Node&, const Node&) = default;
};
inline constexpr FieldSpec kNodeFields[] = {
    field<&Node::kids>("kids", List<Record<Node>>{}, Nulls::Refused, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kNodeSchema{"struct Node", kNodeFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Node*) { return kNodeSchema; }

// One row of a case table: an input and "ok" or the rendered failure.
struct Case {
  std::string text;
  std::string expected;
};

template <class Outcome>
void expect_cases(const std::vector<Case>& cases, Outcome outcome_of) {
  for (const Case& c : cases) EXPECT_EQ(outcome_of(c.text), c.expected) << c.text;
}

// The display of a failed read, or "ok".
template <class T, class R>
std::string outcome(const R& r) {
  if (r) return "ok";
  return r.error().display();
}

template <class T>
std::string json_text_outcome(std::string_view text) {
  return outcome<T>(load_json_text<Record<T>>(text));
}
template <class T>
std::string yaml_outcome(std::string_view text) {
  return outcome<T>(load_yaml_text<Record<T>>(text));
}

}  // namespace talvo::metadata::testing
