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
//
// The same table writes the record back as a JsonValue (record_writer.hpp):
// the keys in declaration order, an unset optional member left out, and a
// row declared `Written::UnlessDefault` left out while it holds its
// member's value-initialised default (false, "", empty, the first
// enumerator or variant), which the reader gives back for the absent key.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "talvo-json/json_error.hpp"
#include "talvo-json/json_value.hpp"
#include "talvo-metadata/source.hpp"

namespace talvo::metadata {

enum class UnknownKeyPolicy : uint8_t { Reject, Skip };
enum class Nulls : uint8_t { Refused, AreNone };
enum class Absent : uint8_t { Required, Default };
enum class Written : uint8_t { Always, UnlessDefault };

// What the writers give: a value, or the failure of a value that has no JSON
// form.
using WriteResult = dovra::support::Result<json::JsonValue, json::JsonError>;

// Reads a present value into the member of `record` (an optional member is
// given a value first).
using MemberReadFn = ReadResult (*)(Source&, const ReadScope&, void* record);

// Gives the member of `record` its default for values in memory.
using MemberDefaultFn = void (*)(void* record);

// Writes the member of `record` (the value inside an optional one).
using MemberWriteFn = WriteResult (*)(const void* record);
// A test on the member of `record`.
using MemberTestFn = bool (*)(const void* record);

struct FieldSpec {
  std::string_view key;
  MemberReadFn read;
  Nulls nulls;
  Absent in_object;
  Absent at_array_end;
  // Set for a row written with optional_in_text.
  MemberDefaultFn value_default = nullptr;
  // Null when the member's reader has no writer.
  MemberWriteFn write = nullptr;
  // Set for std::optional members: the member holds no value.
  MemberTestFn is_none = nullptr;
  // Set for rows written unless default: the member holds its default.
  MemberTestFn is_default = nullptr;
  // Set for authored rows: the key was read from the document.
  MemberTestFn authored = nullptr;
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

template <auto Member>
const auto& member_of(const void* record) {
  return static_cast<const typename MemberOf<decltype(Member)>::record*>(record)->*Member;
}

template <auto Member, class Reader>
WriteResult write_member(const void* record) {
  const auto& member = member_of<Member>(record);
  if constexpr (IsOptional<typename MemberOf<decltype(Member)>::type>::value) {
    return Reader::write(*member);
  } else {
    return Reader::write(member);
  }
}

template <auto Member>
bool member_is_none(const void* record) {
  return !member_of<Member>(record).has_value();
}

// An optional member holds its default when it holds a value-initialised
// value.
template <auto Member>
bool member_is_default(const void* record) {
  using M = typename MemberOf<decltype(Member)>::type;
  const M& member = member_of<Member>(record);
  if constexpr (IsOptional<M>::value) {
    return member.has_value() && *member == typename M::value_type{};
  } else {
    return member == M{};
  }
}

template <class Reader>
concept Writable = requires(const typename Reader::value_type& v) {
  { Reader::write(v) } -> std::same_as<WriteResult>;
};

template <auto Member, class Reader, Written W>
constexpr FieldSpec with_writer(FieldSpec spec) {
  using M = typename MemberOf<decltype(Member)>::type;
  if constexpr (Writable<Reader>) spec.write = &write_member<Member, Reader>;
  if constexpr (IsOptional<M>::value) spec.is_none = &member_is_none<Member>;
  if constexpr (W == Written::UnlessDefault) spec.is_default = &member_is_default<Member>;
  return spec;
}

template <auto Member, auto Flag, class Reader>
ReadResult read_authored(Source& source, const ReadScope& scope, void* record) {
  DOVRA_TRY((read_member<Member, Reader>(source, scope, record)));
  static_cast<typename MemberOf<decltype(Flag)>::record*>(record)->*Flag = true;
  return dovra::support::ok;
}

template <auto Flag>
bool flag_is_set(const void* record) {
  return member_of<Flag>(record);
}

template <auto Member, auto Make>
void set_member(void* record) {
  using Info = MemberOf<decltype(Member)>;
  static_cast<typename Info::record*>(record)->*Member = Make();
}

constexpr FieldSpec with_authored(FieldSpec spec, MemberReadFn read, MemberTestFn authored) {
  spec.read = read;
  spec.authored = authored;
  return spec;
}

constexpr FieldSpec with_value_default(FieldSpec spec, MemberDefaultFn fill) {
  spec.value_default = fill;
  return spec;
}

}  // namespace detail

// One row of a record's table. The reader's value type must be the member's
// type, or the type inside it when the member is a std::optional; a table
// whose rules disagree with its member types does not compile.
template <auto Member, Written W = Written::Always, class Reader>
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
  return detail::with_writer<Member, Reader, W>(
      FieldSpec{key, &detail::read_member<Member, Reader>, nulls, in_object, at_array_end});
}

// The usual rows. A required key; a std::optional member that null and
// absence leave unset; a member that keeps its initialiser when left out and
// refuses null. `at_array_end` says whether an array form may end before
// the key.
template <auto Member, class Reader>
consteval FieldSpec required_field(std::string_view key, Reader reader) {
  return field<Member>(key, reader, Nulls::Refused, Absent::Required, Absent::Required);
}
template <auto Member, Written W = Written::Always, class Reader>
consteval FieldSpec optional_field(std::string_view key, Reader reader, Absent at_array_end = Absent::Default) {
  return field<Member, W>(key, reader, Nulls::AreNone, Absent::Default, at_array_end);
}
template <auto Member, Written W = Written::Always, class Reader>
consteval FieldSpec defaulted_field(std::string_view key, Reader reader, Absent at_array_end = Absent::Default) {
  return field<Member, W>(key, reader, Nulls::Refused, Absent::Default, at_array_end);
}

// A defaulted row beside a flag member that says whether the key was read
// from the document (a value left off the end of an array form was not).
// It is written when the flag is set or the member holds anything but its
// default, so a record written and read again keeps both.
template <auto Member, auto Flag, class Reader>
consteval FieldSpec authored_field(std::string_view key, Reader reader) {
  static_assert(std::is_same_v<typename detail::MemberOf<decltype(Flag)>::type, bool>, "the flag is a bool member");
  return detail::with_authored(defaulted_field<Member, Written::UnlessDefault>(key, reader),
                               &detail::read_authored<Member, Flag, Reader>, &detail::flag_is_set<Flag>);
}

// A row for a std::optional member that text may leave unset (null or
// absence) while a value in memory refuses null and fills an absent key, or
// an array element left off, with `Default()`.
template <auto Member, auto Default, Written W = Written::Always, class Reader>
consteval FieldSpec optional_in_text(std::string_view key, Reader reader) {
  return detail::with_value_default(
      field<Member, W>(key, reader, Nulls::AreNone, Absent::Default, Absent::Default),
      &detail::set_member<Member, Default>);
}

}  // namespace talvo::metadata
