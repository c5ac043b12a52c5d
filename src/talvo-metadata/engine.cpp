#include "talvo-metadata/engine.hpp"

#include <fmt/format.h>

#include "dovra-support/panic.hpp"

namespace talvo::metadata {

using dovra::support::err;
using dovra::support::ok;

namespace {

constexpr size_t kNoField = SIZE_MAX;

size_t match_field(const RecordSchema& schema, std::string_view key) {
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const std::string_view name = schema.fields[i].key;
    if (name.size() == key.size() && name == key) return i;
  }
  return kNoField;
}

// Whether null leaves the field unset on this source.
bool null_is_none(const Source& s, const FieldSpec& field) {
  return field.nulls == Nulls::AreNone && !(field.value_default != nullptr && s.holds_values());
}

// An absent field keeps its initialiser, except for values in memory where
// the row gives a default of its own.
void fill_absent(const Source& s, const FieldSpec& field, void* record) {
  if (field.value_default != nullptr && s.holds_values()) field.value_default(record);
}

// A present value of `field` (or its absence, for an optional field), read
// as a tracked value under `scope`.
ReadResult read_field(Source& s, const ReadScope& scope, const FieldSpec& field, void* record) {
  ReadResult r = [&]() -> ReadResult {
    if (null_is_none(s, field) && DOVRA_TRY(s.take_absent())) return ok;
    return field.read(s, scope, record);
  }();
  if (!r) s.record(scope);
  return r;
}

// The field a key names, or kNoField. A position past the last field is an
// unknown key for a lenient record and a failure for a strict one.
ReadResultOf<size_t> field_of(Source& s, const RecordSchema& schema, const FieldKey& key) {
  if (!key.position) return match_field(schema, key.text);
  if (*key.position < schema.fields.size()) return static_cast<size_t>(*key.position);
  if (schema.unknown_keys == UnknownKeyPolicy::Skip) return kNoField;
  return err(s.custom(invalid_value(FoundInteger::from_u64(*key.position).describe(),
                                    index_expectation("field", schema.fields.size()))));
}

ReadResult read_map_form(Source& s, const ReadScope& scope, const RecordSchema& schema, void* record,
                         MapAccess& map) {
  uint64_t seen = 0;
  for (;;) {
    auto key = map.next_field_key();
    if (!key) {
      s.record(scope.opaque_key());
      return err(std::move(key).error());
    }
    if (!*key) break;
    const FieldKey& k = **key;
    const size_t index = DOVRA_TRY(field_of(s, schema, k));
    const ReadScope entry = scope.entry(index == kNoField ? k.text : schema.fields[index].key);
    if (index == kNoField) {
      if (schema.unknown_keys == UnknownKeyPolicy::Skip) {
        DOVRA_TRY(map.value([&](Source& vs) {
          ReadResult r = vs.skip();
          if (!r) vs.record(entry);
          return r;
        }));
        continue;
      }
      ReadError e = map.key_error(
          unknown_field(k.shown, expected_names(schema.fields, [](const FieldSpec& f) { return f.key; })));
      s.record(entry);
      return err(std::move(e));
    }
    const FieldSpec& field = schema.fields[index];
    if (seen & (uint64_t{1} << index)) return err(s.custom(duplicate_field(field.key)));
    seen |= uint64_t{1} << index;
    DOVRA_TRY(map.value([&](Source& vs) { return read_field(vs, entry, field, record); }));
  }
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldSpec& field = schema.fields[i];
    if (seen & (uint64_t{1} << i)) continue;
    if (field.in_object == Absent::Required) return err(s.custom(missing_field(field.key)));
    fill_absent(s, field, record);
  }
  return ok;
}

ReadResult read_array_form(Source& s, const ReadScope& scope, const RecordSchema& schema, void* record,
                           SeqAccess& seq) {
  bool ended = false;
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldSpec& field = schema.fields[i];
    if (!ended) {
      const ReadScope element = scope.element(i);
      ended = !DOVRA_TRY(seq.next_element([&](Source& es) { return read_field(es, element, field, record); }));
    }
    if (!ended) continue;
    if (field.at_array_end == Absent::Required)
      return err(s.custom(invalid_length(i, record_length_expectation(schema))));
    fill_absent(s, field, record);
  }
  return ok;
}

}  // namespace

std::string record_length_expectation(const RecordSchema& schema) {
  const size_t n = schema.fields.size();
  return fmt::format("{} with {} {}", schema.expectation, n, n == 1 ? "element" : "elements");
}

ReadResult read_record(Source& source, const ReadScope& scope, const RecordSchema& schema, void* record) {
  DOVRA_ASSERT(schema.fields.size() <= kMaxRecordFields, "record schema has more fields than the reader tracks");
  return source.read_struct(
      schema.expectation,
      [&](MapAccess& map) { return read_map_form(source, scope, schema, record, map); },
      [&](SeqAccess& seq) { return read_array_form(source, scope, schema, record, seq); });
}

ReadResultOf<std::optional<FieldKey>> MapAccess::next_field_key() {
  const std::optional<std::string_view> key = DOVRA_TRY(next_key(kExpectFieldIdentifier));
  if (!key) return std::optional<FieldKey>();
  return std::optional<FieldKey>(FieldKey{*key, *key, std::nullopt});
}

std::optional<size_t> VariantTable::match(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == name.size() && names[i] == name) return i;
  return std::nullopt;
}

std::string VariantTable::unknown_variant_message(std::string_view name) const {
  return unknown_variant(name, expected_names(names, [](std::string_view n) { return n; }));
}

}  // namespace talvo::metadata
