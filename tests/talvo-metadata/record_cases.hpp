// Case tables for the document's records, one input read from every form a
// table names: YAML text, JSON text, the same JSON as a JsonValue, and as
// buffered content. Text forms report "{key path}: {message}" (the message
// alone when the path names no key); value forms report the message alone.
// Reads that succeed must give the row's record, or, without one, the same
// record on every form.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talvo-json/parse.hpp"
#include "talvo-metadata/load.hpp"

namespace talvo::metadata::testing {

enum Forms : unsigned {
  kYaml = 1,
  kJson = 2,
  kJsonValue = 4,
  kBuffered = 8,
  kText = kYaml | kJson,
  kTextAndValue = kText | kJsonValue,
  kEveryForm = kTextAndValue | kBuffered,
};

template <class T>
struct RecordCase {
  std::string yaml;        // empty: no YAML form
  std::string json;        // empty: no JSON form (and no value forms)
  std::string expected;    // "ok" or what the text forms report
  std::optional<T> value;  // for "ok": the record every form reads
};

// The reader's own message, without position or YAML path text.
inline std::string bare_message(const ReadError& e) {
  if (const auto* j = std::get_if<json::JsonError>(&e.cause)) return j->message;
  const auto& y = std::get<YamlError>(e.cause);
  return y.kind == YamlError::Kind::Message ? y.message : y.display();
}

inline std::string path_prefix(const TrackedReadError& e) {
  return is_only_opaque(e.path) ? std::string() : key_path_text(e.path) + ": ";
}

template <class T>
std::string text_outcome(const dovra::support::Result<T, TrackedReadError>& r) {
  if (r) return "ok";
  return path_prefix(r.error()) + bare_message(r.error().cause);
}

template <class T>
std::string value_outcome(const dovra::support::Result<T, json::JsonError>& r) {
  if (r) return "ok";
  EXPECT_FALSE(r.error().has_position());
  return r.error().message;
}

template <class T>
T unchanged(T v) {
  return v;
}

// Runs every row on `forms`, reading each input with R. `Normalise` maps a
// value to the form in which values read from different forms compare equal.
template <class R, typename R::value_type (*Normalise)(typename R::value_type) = unchanged<typename R::value_type>>
void expect_reader_cases(const std::vector<RecordCase<typename R::value_type>>& cases, unsigned forms) {
  using T = typename R::value_type;
  for (const RecordCase<T>& c : cases) {
    SCOPED_TRACE("YAML: " + c.yaml + "  JSON: " + c.json);
    std::optional<T> seen = c.value;
    const auto check = [&](const T& got, const char* form) {
      if (seen) {
        EXPECT_EQ(Normalise(got), Normalise(*seen)) << form;
      } else {
        seen = got;
      }
    };
    // The message alone, for the value forms.
    std::string message = c.expected;
    if ((forms & kYaml) && !c.yaml.empty()) {
      auto r = load_yaml_text<R>(c.yaml);
      EXPECT_EQ(text_outcome(r), c.expected) << "YAML";
      if (r) check(*r, "YAML");
    }
    if (c.json.empty()) continue;
    if (forms & kJson) {
      auto r = load_json_text<R>(c.json);
      EXPECT_EQ(text_outcome(r), c.expected) << "JSON text";
      if (r) check(*r, "JSON text");
      const std::string prefix = r ? std::string() : path_prefix(r.error());
      if (message.starts_with(prefix)) message = message.substr(prefix.size());
    }
    if (forms & kJsonValue) {
      auto parsed = json::parse_json(c.json);
      ASSERT_TRUE(parsed);
      auto r = load_json_value<R>(std::move(*parsed));
      EXPECT_EQ(value_outcome(r), message) << "JsonValue";
      if (r) check(*r, "JsonValue");
    }
    if (forms & kBuffered) {
      auto parsed = json::parse_json(c.json);
      ASSERT_TRUE(parsed);
      auto r = load_content<R>(content_from_json(std::move(*parsed)));
      EXPECT_EQ(value_outcome(r), message) << "buffered";
      if (r) check(*r, "buffered");
    }
  }
}

template <class T, T (*Normalise)(T) = unchanged<T>>
void expect_record_cases(const std::vector<RecordCase<T>>& cases, unsigned forms) {
  expect_reader_cases<Record<T>, Normalise>(cases, forms);
}

}  // namespace talvo::metadata::testing
