// Document entries: a value read from JSON text, YAML text or a JsonValue.
//
//   auto doc = load_json_text<Record<InferenceMetadata>>(text);
//   auto step = load_content<Tagged<WorkflowStep>>(std::move(buffered));
//   if (!doc) show(doc.error().display());  // "model.attention: invalid type: ..."
//
// Text reads track key paths (TrackedReadError); a JsonValue read reports the
// reader's message alone (json::JsonError without a position).
#pragma once

#include <string_view>

#include "talvo-json/json_value.hpp"
#include "talvo-metadata/readers.hpp"
#include "talvo-metadata/tagged.hpp"
#include "talvo-metadata/untagged.hpp"

namespace talvo::metadata {

using RootFn = FunctionRef<ReadResult(Source&, const ReadScope&)>;

// The whole text must hold the one value: text after it fails with
// "trailing characters".
dovra::support::Result<void, TrackedReadError> read_json_text_document(std::string_view text, RootFn root);
// Exactly one YAML document.
dovra::support::Result<void, TrackedReadError> read_yaml_document(std::string_view text, RootFn root);
dovra::support::Result<void, json::JsonError> read_json_value_document(json::JsonValue value, RootFn root);
// Buffered content read by itself; messages are written as a JSON value's.
dovra::support::Result<void, json::JsonError> read_content_document(Content value, RootFn root);

template <class R>
dovra::support::Result<typename R::value_type, TrackedReadError> load_json_text(std::string_view text) {
  typename R::value_type out{};
  DOVRA_TRY(read_json_text_document(
      text, [&](Source& s, const ReadScope& scope) { return read_tracked<R>(s, scope, out); }));
  return out;
}

template <class R>
dovra::support::Result<typename R::value_type, TrackedReadError> load_yaml_text(std::string_view text) {
  typename R::value_type out{};
  DOVRA_TRY(
      read_yaml_document(text, [&](Source& s, const ReadScope& scope) { return read_tracked<R>(s, scope, out); }));
  return out;
}

template <class R>
dovra::support::Result<typename R::value_type, json::JsonError> load_json_value(json::JsonValue value) {
  typename R::value_type out{};
  DOVRA_TRY(read_json_value_document(std::move(value),
                                     [&](Source& s, const ReadScope& scope) { return R::read(s, scope, out); }));
  return out;
}

template <class R>
dovra::support::Result<typename R::value_type, json::JsonError> load_content(Content value) {
  typename R::value_type out{};
  DOVRA_TRY(read_content_document(std::move(value),
                                  [&](Source& s, const ReadScope& scope) { return R::read(s, scope, out); }));
  return out;
}

}  // namespace talvo::metadata
