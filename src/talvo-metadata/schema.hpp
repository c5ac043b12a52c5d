// Record schemas: one constant table per record type drives every reader.
//
// A record is a plain struct whose member initialisers hold its defaults. Its
// schema lists the keys in declaration order (which is also the element order
// of its array form), and per key:
//
//   - the member and the value reader (readers.hpp: Text, U32, List<Text>,
//     Record<TensorContract>, UnitEnum<StateKind>, ...);
//   - the null policy: Nulls::AreNone for an optional member (null, and in
//     YAML the null words and an empty value, leave it unset; the member is a
//     std::optional), Nulls::Refused otherwise (null goes to the reader and
//     fails there);
//   - the absent rule of the object form: Absent::Required ("missing field")
//     or Absent::Default (the member keeps its initialiser: unset, empty, or
//     the value the struct states);
//   - the absent rule of the array form, when the array ends before the key:
//     Absent::Required ("invalid length") or Absent::Default.
//
// and for the record: its expectation text ("struct TensorContract") and
// whether unknown keys are rejected or skipped.
//
// A few keys are optional in text but not in values already in memory (a
// JsonValue, buffered content): there null goes to the reader and an absent
// key takes a default of its own. Such a row is written with
// `optional_in_text` (a tensor contract's batch layout: unset when a text
// leaves it out, `shared` when a value does).
//
//   struct Probe { std::string name; std::optional<uint32_t> count; };
//   inline constexpr FieldSpec kProbeFields[] = {
//       field<&Probe::name>("name", Text{}, Nulls::Refused, Absent::Required, Absent::Required),
//       field<&Probe::count>("count", U32{}, Nulls::AreNone, Absent::Default, Absent::Required),
//   };
//   inline constexpr RecordSchema kProbeSchema{"struct Probe", kProbeFields, UnknownKeyPolicy::Reject};
//   inline const RecordSchema& record_schema(const Probe*) { return kProbeSchema; }
//
// The `record_schema` overload, found by argument-dependent lookup, lets
// Record<Probe> read the type wherever it appears.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "talvo-metadata/source.hpp"

namespace talvo::metadata {

enum class UnknownKeyPolicy : uint8_t { Reject, Skip };
enum class Nulls : uint8_t { Refused, AreNone };
enum class Absent : uint8_t { Required, Default };

// Reads a present value into the member of `record` (an optional member is
// given a value first).
using MemberReadFn = ReadResult (*)(Source&, const ReadScope&, void* record);

// Gives the member of `record` its default for values in memory.
using MemberDefaultFn = void (*)(void* record);

struct FieldSpec {
  std::string_view key;
  MemberReadFn read;
  Nulls nulls;
  Absent in_object;
  Absent at_array_end;
  // Set for a row written with optional_in_text.
  MemberDefaultFn value_default = nullptr;
};

// Records of up to this many fields; the reader keeps one bit per field.
inline constexpr size_t kMaxRecordFields = 64;

struct RecordSchema {
  std::string_view expectation;  // "struct TensorContract"
  std::span<const FieldSpec> fields;
  UnknownKeyPolicy unknown_keys;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using record = C;
  using type = T;
};

template <auto Member, class Reader>
ReadResult read_member(Source& source, const ReadScope& scope, void* record) {
  using Info = MemberOf<decltype(Member)>;
  auto& member = static_cast<typename Info::record*>(record)->*Member;
  if constexpr (IsOptional<typename Info::type>::value) {
    member.emplace();
    return Reader::read(source, scope, *member);
  } else {
    return Reader::read(source, scope, member);
  }
}

template <auto Member, auto Make>
void set_member(void* record) {
  using Info = MemberOf<decltype(Member)>;
  static_cast<typename Info::record*>(record)->*Member = Make();
}

constexpr FieldSpec with_value_default(FieldSpec spec, MemberDefaultFn fill) {
  spec.value_default = fill;
  return spec;
}

}  // namespace detail

// One row of a record's table. The reader's value type must be the member's
// type, or the type inside it when the member is a std::optional; a table
// whose rules disagree with its member types does not compile.
template <auto Member, class Reader>
consteval FieldSpec field(std::string_view key, Reader, Nulls nulls, Absent in_object, Absent at_array_end) {
  using Info = detail::MemberOf<decltype(Member)>;
  using M = typename Info::type;
  constexpr bool optional = detail::IsOptional<M>::value;
  if constexpr (optional) {
    static_assert(std::is_same_v<typename M::value_type, typename Reader::value_type>,
                  "the reader does not read the optional member's type");
  } else {
    static_assert(std::is_same_v<M, typename Reader::value_type>, "the reader does not read the member's type");
  }
  if ((nulls == Nulls::AreNone) != optional) throw "null reads as none exactly for std::optional members";
  if (in_object == Absent::Required && at_array_end == Absent::Default)
    throw "a key required in the object form is required in the array form too";
  return FieldSpec{key, &detail::read_member<Member, Reader>, nulls, in_object, at_array_end};
}

// The usual rows. A required key; a std::optional member that null and
// absence leave unset; a member that keeps its initialiser when left out and
// refuses null. `at_array_end` says whether an array form may end before
// the key.
template <auto Member, class Reader>
consteval FieldSpec required_field(std::string_view key, Reader reader) {
  return field<Member>(key, reader, Nulls::Refused, Absent::Required, Absent::Required);
}
template <auto Member, class Reader>
consteval FieldSpec optional_field(std::string_view key, Reader reader, Absent at_array_end = Absent::Default) {
  return field<Member>(key, reader, Nulls::AreNone, Absent::Default, at_array_end);
}
template <auto Member, class Reader>
consteval FieldSpec defaulted_field(std::string_view key, Reader reader, Absent at_array_end = Absent::Default) {
  return field<Member>(key, reader, Nulls::Refused, Absent::Default, at_array_end);
}

// A row for a std::optional member that text may leave unset (null or
// absence) while a value in memory refuses null and fills an absent key, or
// an array element left off, with `Default()`.
template <auto Member, auto Default, class Reader>
consteval FieldSpec optional_in_text(std::string_view key, Reader reader) {
  return detail::with_value_default(field<Member>(key, reader, Nulls::AreNone, Absent::Default, Absent::Default),
                                    &detail::set_member<Member, Default>);
}

}  // namespace talvo::metadata
