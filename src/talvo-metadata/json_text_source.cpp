// The JSON text front-end: the pull reader drives the engine directly, so
// failures are found, in document order, where they are in the text.
#include <type_traits>

#include "talvo-json/text_forms.hpp"
#include "talvo-json/text_reader.hpp"
#include "talvo-metadata/buffering.hpp"
#include "talvo-metadata/load.hpp"

namespace talvo::metadata {
namespace {

using dovra::support::err;
using dovra::support::ok;
using json::JsonError;
using json::JsonTextReader;
namespace msg = json::messages;

class JsonTextSource;

// The reader's own results carry a JsonError; the engine's a ReadError.
template <class T>
ReadResultOf<T> lift(json::JsonResult<T> r) {
  if (!r) return err(ReadError(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return ok;
  } else {
    return std::move(r).value();
  }
}

class JsonTextMap final : public MapAccess {
 public:
  JsonTextMap(JsonTextSource& source, JsonTextReader& reader) : source_(source), r_(reader) {}
  ReadResultOf<std::optional<std::string_view>> next_key(std::string_view expectation) override;
  ReadResultOf<bool> next_key_content(Content& key) override;
  ReadError key_error(std::string message) override { return json::json_error(std::move(message)); }
  ReadResult value(ValueFn read) override;

 private:
  JsonTextSource& source_;
  JsonTextReader& r_;
  bool first_ = true;
  std::string key_;  // the current key, kept apart from the reader's scratch
};

class JsonTextSeq final : public SeqAccess {
 public:
  JsonTextSeq(JsonTextSource& source, JsonTextReader& reader) : source_(source), r_(reader) {}
  ReadResultOf<bool> next_element(ValueFn read) override;

 private:
  JsonTextSource& source_;
  JsonTextReader& r_;
  bool first_ = true;
};

class JsonTextSource final : public Source {
 public:
  JsonTextSource(JsonTextReader& reader, ErrorPathTracker* tracker) : Source(tracker), r_(reader) {}

  Dialect dialect() const override { return Dialect::Json; }

  ReadResult read_struct(std::string_view expectation, MapBody map, SeqBody seq) override {
    const int c = r_.skip_whitespace();
    if (c == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
    if (c == '[') return placed(read_bracketed(seq));
    if (c == '{') return placed(read_braced(map));
    return err(invalid_type_here(expectation));
  }

  ReadResult read_tagged_value(std::string_view expectation, MapBody map, SeqBody seq) override {
    return read_struct(expectation, map, seq);
  }

  // Only a string names a variant here.
  ReadResultOf<size_t> read_variant_tag(const VariantTable& table) override {
    const int c = r_.skip_whitespace();
    if (c == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
    if (c != '"') return err(invalid_type_here(kExpectVariantIdentifier));
    r_.eat();
    const std::string_view name = DOVRA_TRY(r_.parse_str());
    if (auto v = table.match(name)) return *v;
    return err(placed_here(table.unknown_variant_message(name)));
  }

  ReadResult read_content(const ReadScope& scope, Content& out) override;

  ReadResult read_seq(SeqBody body) override {
    const int c = r_.skip_whitespace();
    if (c == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
    if (c == '[') return placed(read_bracketed(body));
    return err(invalid_type_here(kExpectSequence));
  }

  ReadResult read_map(MapBody body) override {
    const int c = r_.skip_whitespace();
    if (c == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
    if (c == '{') return placed(read_braced(body));
    return err(invalid_type_here(kExpectMap));
  }

  ReadResultOf<bool> take_absent() override {
    if (r_.skip_whitespace() != 'n') return false;
    r_.eat();
    DOVRA_TRY(r_.parse_ident("ull"));
    return true;
  }

  ReadResult read_text(std::string& out) override {
    const int c = r_.skip_whitespace();
    if (c == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
    if (c != '"') return err(invalid_type_here(kExpectString));
    r_.eat();
    out.assign(DOVRA_TRY(r_.parse_str()));
    return ok;
  }

  ReadResultOf<bool> read_bool() override {
    const int c = r_.skip_whitespace();
    if (c == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
    if (c != 't' && c != 'f') return err(invalid_type_here(kExpectBoolean));
    r_.eat();
    DOVRA_TRY(r_.parse_ident(c == 't' ? "rue" : "alse"));
    return c == 't';
  }

  ReadResultOf<__int128> read_integer(const IntegerType& type) override {
    const json::JsonNumber n = DOVRA_TRY(number(type.name));
    if (n.kind() == json::JsonNumber::Kind::Float)
      return err(placed_here(invalid_type(json::describe_number(n), type.name)));
    const FoundInteger found = n.kind() == json::JsonNumber::Kind::Unsigned ? FoundInteger::from_u64(n.u64())
                                                                          : FoundInteger::from_i64(n.i64());
    if (auto v = found.in_range(type)) return *v;
    return err(placed_here(invalid_value(found.describe(), type.name)));
  }

  ReadResultOf<FoundNumber> read_number(std::string_view expectation) override {
    const json::JsonNumber n = DOVRA_TRY(number(expectation));
    FoundNumber found;
    switch (n.kind()) {
      case json::JsonNumber::Kind::Unsigned: found = {true, FoundInteger::from_u64(n.u64()), 0}; break;
      case json::JsonNumber::Kind::Signed: found = {true, FoundInteger::from_i64(n.i64()), 0}; break;
      case json::JsonNumber::Kind::Float: found = {false, {}, n.f64()}; break;
    }
    return found;
  }

  ReadResultOf<size_t> read_unit_enum(const VariantTable& table, const ReadScope& scope) override;

  ReadResult skip() override { return lift(r_.ignore_value()); }

  ReadError custom(std::string message) override { return json::json_error(std::move(message)); }

 private:
  // A number where one must stand; anything else fails against `expectation`.
  ReadResultOf<json::JsonNumber> number(std::string_view expectation) {
    const int c = r_.skip_whitespace();
    if (c == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
    if (c != '-' && (c < '0' || c > '9')) return err(invalid_type_here(expectation));
    return lift(r_.parse_number());
  }

  // The value at the next byte, named in an invalid-type failure placed
  // after it ("expected value" when no value starts there).
  JsonError invalid_type_here(std::string_view expectation) {
    auto found = r_.describe_next_value();
    if (!found) return std::move(found).error();
    return placed_here(invalid_type(*found, expectation));
  }

  JsonError placed_here(std::string message) const { return r_.fix_position(json::json_error(std::move(message))); }

  ReadResult placed(ReadResult r) const {
    if (r) return r;
    ReadError e = std::move(r).error();
    if (auto* j = std::get_if<JsonError>(&e.cause)) *j = r_.fix_position(std::move(*j));
    return err(std::move(e));
  }

  // The bracket or brace is at the next byte. The closing check runs even
  // after the body failed; the body's failure is then the one reported.
  template <class Access, class Body>
  ReadResult read_nested(Body body, json::JsonResult<void> (JsonTextReader::*close)()) {
    DOVRA_TRY(lift(r_.enter()));
    r_.eat();
    Access access(*this, r_);
    ReadResult r = body(access);
    r_.leave();
    auto end = (r_.*close)();
    if (r && !end) return err(std::move(end).error());
    return r;
  }
  ReadResult read_bracketed(SeqBody body) { return read_nested<JsonTextSeq>(body, &JsonTextReader::end_seq); }
  ReadResult read_braced(MapBody body) { return read_nested<JsonTextMap>(body, &JsonTextReader::end_map); }

  JsonTextReader& r_;
};

ReadResultOf<std::optional<std::string_view>> JsonTextMap::next_key(std::string_view) {
  if (!DOVRA_TRY(r_.next_key(first_))) return std::optional<std::string_view>();
  r_.eat();
  // Copied: a decoded key lives in the reader's scratch, which reading the
  // value may overwrite; the copy reuses one buffer per mapping.
  key_.assign(DOVRA_TRY(r_.parse_str()));
  return std::optional<std::string_view>(key_);
}

ReadResultOf<bool> JsonTextMap::next_key_content(Content& key) {
  if (!DOVRA_TRY(r_.next_key(first_))) return false;
  r_.eat();
  key = Content::string(std::string(DOVRA_TRY(r_.parse_str())));
  return true;
}

ReadResult JsonTextMap::value(ValueFn read) {
  DOVRA_TRY(r_.colon());
  return read(source_);
}

ReadResultOf<bool> JsonTextSeq::next_element(ValueFn read) {
  if (!DOVRA_TRY(r_.next_element(first_))) return false;
  DOVRA_TRY(read(source_));
  return true;
}

// Any value as the text writes it; numbers keep their integer or float form.
// Entries and elements are tracked reads under `scope`.
ReadResult JsonTextSource::read_content(const ReadScope& scope, Content& out) {
  const auto child = [](Source& s, const ReadScope* at, Content& value) {
    return read_tracked_content(s, *at, value);
  };
  const int c = r_.skip_whitespace();
  switch (c) {
    case JsonTextReader::kEnd: return err(r_.peek_error(msg::kEofWhileParsingValue));
    case 'n':
    case 't':
    case 'f':
      r_.eat();
      DOVRA_TRY(r_.parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"));
      out = c == 'n' ? Content() : Content::boolean(c == 't');
      return ok;
    case '"':
      r_.eat();
      out = Content::string(std::string(DOVRA_TRY(r_.parse_str())));
      return ok;
    case '[': return read_bracketed([&](SeqAccess& seq) { return buffer_elements(&scope, seq, child, out); });
    case '{': return read_braced([&](MapAccess& map) { return buffer_entries(*this, &scope, map, child, out); });
    default: break;
  }
  if (c != '-' && (c < '0' || c > '9')) return err(r_.peek_error(msg::kExpectedSomeValue));
  const json::JsonNumber n = DOVRA_TRY(lift(r_.parse_number()));
  switch (n.kind()) {
    case json::JsonNumber::Kind::Unsigned: out = Content::u64(n.u64()); break;
    case json::JsonNumber::Kind::Signed: out = Content::i64(n.i64()); break;
    case json::JsonNumber::Kind::Float: out = Content::f64(n.f64()); break;
  }
  return ok;
}

// A variant name as a string, or as a one-key object whose value is null.
ReadResultOf<size_t> JsonTextSource::read_unit_enum(const VariantTable& table, const ReadScope& scope) {
  const int c = r_.skip_whitespace();
  if (c == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
  if (c == '"') {
    r_.eat();
    const std::string_view name = DOVRA_TRY(r_.parse_str());
    if (auto v = table.match(name)) return *v;
    return err(placed_here(table.unknown_variant_message(name)));
  }
  if (c != '{') return err(r_.peek_error(msg::kExpectedSomeValue));
  DOVRA_TRY(r_.enter());
  r_.eat();
  const int k = r_.skip_whitespace();
  if (k == '}') return err(r_.peek_error(msg::kExpectedSomeValue));
  if (k == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingObject));
  if (k != '"') return err(r_.peek_error(msg::kKeyMustBeAString));
  r_.eat();
  const std::string name(DOVRA_TRY(r_.parse_str()));
  const auto variant = table.match(name);
  if (!variant) return err(placed_here(table.unknown_variant_message(name)));
  DOVRA_TRY(r_.colon());
  // A unit variant's content is null.
  ReadResult content = [&]() -> ReadResult {
    const int v = r_.skip_whitespace();
    if (v == JsonTextReader::kEnd) return err(r_.peek_error(msg::kEofWhileParsingValue));
    if (v != 'n') return err(invalid_type_here(kExpectUnit));
    r_.eat();
    return lift(r_.parse_ident("ull"));
  }();
  if (!content) {
    record(scope.variant(name));
    return err(std::move(content).error());
  }
  r_.leave();
  const int close = r_.skip_whitespace();
  if (close == '}') {
    r_.eat();
    return *variant;
  }
  return err(r_.peek_error(close == JsonTextReader::kEnd ? msg::kEofWhileParsingObject : msg::kExpectedSomeValue));
}

}  // namespace

dovra::support::Result<void, TrackedReadError> read_json_text_document(std::string_view text, RootFn root) {
  JsonTextReader reader(text);
  ErrorPathTracker tracker;
  JsonTextSource source(reader, &tracker);
  const ReadScope scope = ReadScope::root();
  ReadResult r = root(source, scope);
  // Text after the root value means a corrupt file (a second document, or
  // garbage): it is refused, not ignored.
  if (r) {
    if (auto end = reader.end(); !end) r = err(ReadError(std::move(end).error()));
  }
  if (!r) return err(TrackedReadError{tracker.take_path(), std::move(r).error()});
  return ok;
}

}  // namespace talvo::metadata
