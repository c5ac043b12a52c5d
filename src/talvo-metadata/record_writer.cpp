#include <cmath>

#include <fmt/format.h>

#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"
#include "talvo-metadata/engine.hpp"
#include "talvo-metadata/readers.hpp"
#include "talvo-metadata/tagged.hpp"

namespace talvo::metadata {
namespace {

bool left_out(const FieldSpec& field, const void* record) {
  if (field.is_none != nullptr && field.is_none(record)) return true;
  if (field.is_default == nullptr || !field.is_default(record)) return false;
  return field.authored == nullptr || !field.authored(record);
}

}  // namespace

WriteResult write_float(double v) {
  if (!std::isfinite(v))
    return dovra::support::err(
        json::json_error(fmt::format("the number {} has no JSON form", dovra::support::display_f64(v))));
  return json::JsonValue(v);
}

size_t written_field_count(const RecordSchema& schema, const void* record) {
  size_t n = 0;
  for (const FieldSpec& field : schema.fields) n += left_out(field, record) ? 0 : 1;
  return n;
}

dovra::support::Result<void, json::JsonError> write_record_fields(const RecordSchema& schema, const void* record,
                                                                  json::JsonObject& out) {
  for (const FieldSpec& field : schema.fields) {
    if (left_out(field, record)) continue;
    DOVRA_ASSERT(field.write != nullptr, fmt::format("{} has no writer for `{}`", schema.expectation, field.key));
    out.insert_or_assign(std::string(field.key), DOVRA_TRY(field.write(record)));
  }
  return dovra::support::ok;
}

WriteResult write_record(const RecordSchema& schema, const void* record) {
  json::JsonObject object;
  object.reserve(written_field_count(schema, record));
  DOVRA_TRY(write_record_fields(schema, record, object));
  return json::JsonValue(std::move(object));
}

WriteResult write_tagged(const TaggedEnumSchema& schema, const void* value) {
  DOVRA_ASSERT(schema.index_of != nullptr, fmt::format("{} has no writer", schema.expectation));
  const size_t index = schema.index_of(value);
  const TaggedVariant& variant = schema.variants[index];
  json::JsonObject object;
  const RecordSchema* fields = variant.unit ? nullptr : &variant.payload_schema();
  const void* payload = variant.unit ? nullptr : variant.payload(value);
  object.reserve(1 + (fields != nullptr ? written_field_count(*fields, payload) : 0));
  object.insert_or_assign(std::string(kTagKey), json::JsonValue(schema.tags[index]));
  if (fields != nullptr) DOVRA_TRY(write_record_fields(*fields, payload, object));
  return json::JsonValue(std::move(object));
}

}  // namespace talvo::metadata
