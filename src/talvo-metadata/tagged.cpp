#include "talvo-metadata/tagged.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "talvo-metadata/content_source.hpp"

namespace talvo::metadata {

using dovra::support::err;
using dovra::support::ok;

namespace {

ReadResult read_tag(Source& s, const ReadScope& scope, const VariantTable& tags, std::optional<size_t>& tag) {
  auto v = s.read_variant_tag(tags);
  if (!v) {
    s.record(scope);
    return err(std::move(v).error());
  }
  tag = *v;
  return ok;
}

// Map form: "kind" once, anywhere; every other entry kept, in order.
ReadResult split_map(Source& s, const ReadScope& scope, const VariantTable& tags, MapAccess& map,
                     std::optional<size_t>& tag, Content& rest) {
  Content::Map entries;
  entries.reserve(std::min(map.size_hint(), kMaxReservedPairs));
  for (;;) {
    Content key;
    auto more = map.next_key_content(key);
    if (!more) {
      s.record(scope.opaque_key());
      return err(std::move(more).error());
    }
    if (!*more) break;
    if (key.text_equals(kTagKey)) {
      if (tag) return err(s.custom(duplicate_field(kTagKey)));
      const ReadScope entry = scope.entry(kTagKey);
      DOVRA_TRY(map.value([&](Source& vs) { return read_tag(vs, entry, tags, tag); }));
      continue;
    }
    // A key that is not text has no place in the key path.
    const ReadScope entry = key.kind() == Content::Kind::String ? scope.entry(key.text()) : scope.opaque_key();
    Content value;
    DOVRA_TRY(map.value([&](Source& vs) { return read_tracked_content(vs, entry, value); }));
    entries.push_back(ContentEntry{std::move(key), std::move(value)});
  }
  if (!tag) return err(s.custom(missing_field(kTagKey)));
  rest = Content::map(std::move(entries));
  return ok;
}

// Sequence form: the tag first, then the fields in order.
ReadResult split_seq(Source& s, const ReadScope& scope, const VariantTable& tags, SeqAccess& seq,
                     std::optional<size_t>& tag, Content& rest) {
  const ReadScope first = scope.element(0);
  if (!DOVRA_TRY(seq.next_element([&](Source& es) { return read_tag(es, first, tags, tag); })))
    return err(s.custom(missing_field(kTagKey)));
  Content::Seq items;
  items.reserve(std::min(seq.size_hint(), kMaxReservedElements));
  for (uint64_t i = 1;; ++i) {
    const ReadScope element = scope.element(i);
    Content item;
    if (!DOVRA_TRY(seq.next_element([&](Source& es) { return read_tracked_content(es, element, item); }))) break;
    items.push_back(std::move(item));
  }
  rest = Content::seq(std::move(items));
  return ok;
}

// A unit variant takes a map whatever it holds and an empty sequence.
ReadResult check_unit_rest(Source& s, const Content& rest, const TaggedEnumSchema& schema, const TaggedVariant& v) {
  if (rest.kind() == Content::Kind::Map) return ok;
  if (rest.kind() == Content::Kind::Seq) {
    if (rest.as_seq().empty()) return ok;
    return err(s.custom(invalid_length(rest.as_seq().size(), elements_in_sequence(0))));
  }
  return err(s.custom(invalid_type(describe_content(rest, s.dialect()),
                                   fmt::format("unit variant {}::{}", schema.type_name, v.name))));
}

}  // namespace

ReadResult read_tagged(Source& s, const ReadScope& scope, const TaggedEnumSchema& schema, void* value) {
  const VariantTable tags = schema.tag_table();
  std::optional<size_t> tag;
  Content rest;
  DOVRA_TRY(s.read_tagged_value(
      schema.expectation, [&](MapAccess& map) { return split_map(s, scope, tags, map, tag, rest); },
      [&](SeqAccess& seq) { return split_seq(s, scope, tags, seq, tag, rest); }));
  const TaggedVariant& variant = schema.variants[*tag];
  if (variant.unit) {
    DOVRA_TRY(check_unit_rest(s, rest, schema, variant));
    return variant.read(s, scope, value);
  }
  return read_from_content(s, rest, Ownership::Owned, [&](Source& body) { return variant.read(body, scope, value); });
}

}  // namespace talvo::metadata
