// The reader engine: one algorithm for every record, driven by its schema.
#pragma once

#include "talvo-metadata/schema.hpp"

namespace talvo::metadata {

// Reads the record at `scope` into `*record`, a freshly constructed value of
// the schema's type.
//
// Mapping form: keys are matched exactly against the schema; a key given
// twice fails with "duplicate field" before its value is read; an unknown key
// fails with "unknown field" (recorded at the key) or is skipped, per the
// schema; after the last entry the first required key not given, in
// declaration order, fails with "missing field".
// Array form: elements are the fields in declaration order; when the array
// ends before a field that the array form requires, the read fails with
// "invalid length {position}, expected struct X with N elements".
ReadResult read_record(Source& source, const ReadScope& scope, const RecordSchema& schema, void* record);

// The record as a JSON object: its keys in declaration order, each row's
// member written by its reader's writer, except the rows the member's value
// leaves out (schema.hpp). The object is sized for exactly the keys written.
WriteResult write_record(const RecordSchema& schema, const void* record);
// Writes the record's keys into `out`, which has room for them.
dovra::support::Result<void, json::JsonError> write_record_fields(const RecordSchema& schema, const void* record,
                                                                  json::JsonObject& out);
// How many keys write_record_fields writes.
size_t written_field_count(const RecordSchema& schema, const void* record);

// "struct X with N elements" ("element" for one field).
std::string record_length_expectation(const RecordSchema& schema);

}  // namespace talvo::metadata
