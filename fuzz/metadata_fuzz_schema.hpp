// The records the metadata reader fuzzers read: recursion through a list,
// a lenient record, a strict one, maps, sets, optionals, numbers and a unit
// enumeration, so every path of the engine is reachable from the input.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "talvo-metadata/load.hpp"

namespace fuzzing {

using namespace talvo::metadata;

enum class Policy { Exclusive, CopyOnWrite, Shared };
inline constexpr std::string_view kPolicyNames[] = {"exclusive", "copy_on_write", "shared"};
inline constexpr VariantTable kPolicyTable{"Policy", kPolicyNames};
inline const VariantTable& variant_table(const Policy*) { return kPolicyTable; }

struct Lenient {
  std::optional<std::string> type;
  std::optional<size_t> heads;
  std::optional<std::vector<float>> weights;
};
inline constexpr FieldSpec kLenientFields[] = {
    field<&Lenient::type>("type", Text{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Lenient::heads>("heads", Usize{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Lenient::weights>("weights", List<F32>{}, Nulls::AreNone, Absent::Default, Absent::Default),
};
inline constexpr RecordSchema kLenientSchema{"struct Lenient", kLenientFields, UnknownKeyPolicy::Skip};
inline const RecordSchema& record_schema(const Lenient*) { return kLenientSchema; }

struct Node {
  std::string name;
  std::vector<Node> kids;
  std::set<std::string> tags;
  std::map<std::string, Lenient> parts;
  Policy policy = Policy::Exclusive;
  std::optional<int64_t> delta;
  std::optional<double> ratio;
  std::optional<bool> flag;
};
inline constexpr FieldSpec kNodeFields[] = {
    field<&Node::name>("name", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
    field<&Node::kids>("kids", List<Record<Node>>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::tags>("tags", Set<Text>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::parts>("parts", Map<Record<Lenient>>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::policy>("policy", UnitEnum<Policy>{}, Nulls::Refused, Absent::Default, Absent::Default),
    field<&Node::delta>("delta", I64{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Node::ratio>("ratio", F64{}, Nulls::AreNone, Absent::Default, Absent::Default),
    field<&Node::flag>("flag", Bool{}, Nulls::AreNone, Absent::Default, Absent::Required),
};
inline constexpr RecordSchema kNodeSchema{"struct Node", kNodeFields, UnknownKeyPolicy::Reject};
inline const RecordSchema& record_schema(const Node*) { return kNodeSchema; }

}  // namespace fuzzing
