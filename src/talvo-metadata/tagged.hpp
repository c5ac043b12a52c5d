// Internally tagged enumerations: a mapping whose entry "kind" names the
// variant, wherever it stands among the entries, and whose other entries are
// the variant's fields; or a sequence whose first element names the variant
// and whose other elements are the fields in declaration order.
//
// The type is a std::variant (or a type derived from one) with one payload
// struct per variant, in declaration order. Its table gives the tag values
// and, per variant, whether it is a unit variant (an empty struct: extra keys
// are ignored, extra elements refused) or a struct variant read by its own
// record schema (whose expectation is "struct variant E::V"; with no fields
// it refuses every key):
//
//   struct Request {};
//   struct Application { std::string name; };  // record_schema(const Application*)
//   using InputSource = std::variant<Request, Application>;
//   inline constexpr std::string_view kInputSourceTags[] = {"request", "application"};
//   inline constexpr TaggedVariant kInputSourceVariants[] = {
//       unit_variant<InputSource, 0>("Request"),
//       struct_variant<InputSource, 1>("Application"),
//   };
//   inline constexpr TaggedEnumSchema kInputSourceSchema = tagged_enum<InputSource>(
//       "InputSource", "internally tagged enum InputSource", kInputSourceTags, kInputSourceVariants);
//   inline const TaggedEnumSchema& tagged_schema(const InputSource*) { return kInputSourceSchema; }
//
// Tagged<InputSource> then reads the type wherever it appears.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "talvo-metadata/engine.hpp"

namespace talvo::metadata {

inline constexpr std::string_view kTagKey = "kind";

// Sets `value` to the variant; a struct variant reads its fields from `body`.
using VariantReadFn = ReadResult (*)(Source& body, const ReadScope& scope, void* value);

struct TaggedVariant {
  std::string_view name;  // "Application": the variant in messages
  bool unit;
  VariantReadFn read;
  // For writing a struct variant: its fields' table and its payload inside
  // the variant (given as the std::variant itself).
  const RecordSchema& (*payload_schema)() = nullptr;
  const void* (*payload)(const void* value) = nullptr;
};

struct TaggedEnumSchema {
  std::string_view type_name;               // "InputSource"
  std::string_view expectation;             // "internally tagged enum InputSource"
  std::span<const std::string_view> tags;   // tag values, in declaration order
  std::span<const TaggedVariant> variants;  // the same order
  // The alternative a value (given as the std::variant itself) holds.
  size_t (*index_of)(const void* value) = nullptr;

  VariantTable tag_table() const { return {type_name, tags}; }
};

// Takes the value in whole (the tag found, the rest buffered), then reads the
// variant from the buffered rest. Failures while taking the value are placed
// and recorded where they happen; failures of the variant name the value.
ReadResult read_tagged(Source& source, const ReadScope& scope, const TaggedEnumSchema& schema, void* value);

// An object whose first key is "kind", holding the variant's tag, followed by
// the variant's fields as a record writes them. `value` points at the
// std::variant itself (the base of a type derived from one).
WriteResult write_tagged(const TaggedEnumSchema& schema, const void* value);

namespace detail {

template <class... A>
std::variant<A...> variant_base_of(const std::variant<A...>&);
template <class V>
using VariantBase = decltype(variant_base_of(std::declval<const V&>()));
template <class V, size_t I>
using Alternative = std::variant_alternative_t<I, VariantBase<V>>;

template <class V, size_t I>
ReadResult emplace_unit(Source&, const ReadScope&, void* value) {
  static_cast<V*>(value)->template emplace<I>();
  return dovra::support::ok;
}

template <class V, size_t I>
ReadResult emplace_and_read(Source& body, const ReadScope& scope, void* value) {
  auto& payload = static_cast<V*>(value)->template emplace<I>();
  return read_record(body, scope, record_schema(static_cast<const Alternative<V, I>*>(nullptr)), &payload);
}

template <class V, size_t I>
const RecordSchema& payload_schema() {
  return record_schema(static_cast<const Alternative<V, I>*>(nullptr));
}

template <class V, size_t I>
const void* payload_of(const void* value) {
  return &std::get<I>(*static_cast<const VariantBase<V>*>(value));
}

template <class V>
size_t index_of(const void* value) {
  return static_cast<const VariantBase<V>*>(value)->index();
}

consteval bool has_prefix(std::string_view text, std::string_view prefix, std::string_view rest) {
  return text.size() == prefix.size() + rest.size() && text.substr(0, prefix.size()) == prefix &&
         text.substr(prefix.size()) == rest;
}

}  // namespace detail

template <class V, size_t I>
consteval TaggedVariant unit_variant(std::string_view name) {
  static_assert(std::is_empty_v<detail::Alternative<V, I>>, "a unit variant's payload is an empty struct");
  return TaggedVariant{name, true, &detail::emplace_unit<V, I>};
}

template <class V, size_t I>
consteval TaggedVariant struct_variant(std::string_view name) {
  return TaggedVariant{name, false, &detail::emplace_and_read<V, I>, &detail::payload_schema<V, I>,
                       &detail::payload_of<V, I>};
}

// One tag and one row per alternative of V, in V's order.
template <class V, size_t N>
consteval TaggedEnumSchema tagged_enum(std::string_view type_name, std::string_view expectation,
                                       const std::string_view (&tags)[N], const TaggedVariant (&variants)[N]) {
  static_assert(N == std::variant_size_v<detail::VariantBase<V>>, "one row per alternative");
  if (!detail::has_prefix(expectation, "internally tagged enum ", type_name))
    throw "the expectation is \"internally tagged enum \" and the type name";
  return TaggedEnumSchema{type_name, expectation, tags, variants, &detail::index_of<V>};
}

// An internally tagged enumeration, found as `tagged_schema(const V*)`.
template <class V>
struct Tagged {
  using value_type = V;
  static ReadResult read(Source& s, const ReadScope& scope, V& out) {
    return read_tagged(s, scope, tagged_schema(static_cast<const V*>(nullptr)), &out);
  }
  static WriteResult write(const V& v) {
    const detail::VariantBase<V>& base = v;
    return write_tagged(tagged_schema(static_cast<const V*>(nullptr)), &base);
  }
};

}  // namespace talvo::metadata
