// The JsonValue front-end: the tree is consumed as it is read; strings and
// nested values move into the result. Failures carry the message alone.
#include "talvo-json/text_forms.hpp"
#include "talvo-metadata/content_source.hpp"
#include "talvo-metadata/load.hpp"

namespace talvo::metadata {
namespace {

using dovra::support::err;
using dovra::support::ok;
using json::JsonError;
using json::JsonMember;
using json::JsonValue;

class JsonValueSource;

class ValueMap final : public MapAccess {
 public:
  ValueMap(JsonValueSource& source, std::vector<JsonMember> members)
      : source_(source), members_(std::move(members)) {}
  ReadResultOf<std::optional<std::string_view>> next_key(std::string_view expectation) override;
  ReadResultOf<bool> next_key_content(Content& key) override;
  ReadError key_error(std::string message) override { return json::json_error(std::move(message)); }
  ReadResult value(ValueFn read) override;
  size_t size_hint() const override { return members_.size() - next_; }

 private:
  JsonValueSource& source_;
  std::vector<JsonMember> members_;
  size_t next_ = 0;
};

class ValueSeq final : public SeqAccess {
 public:
  ValueSeq(JsonValueSource& source, json::JsonArray items) : source_(source), items_(std::move(items)) {}
  ReadResultOf<bool> next_element(ValueFn read) override;
  size_t size_hint() const override { return items_.size() - next_; }
  size_t total() const { return items_.size(); }

 private:
  JsonValueSource& source_;
  json::JsonArray items_;
  size_t next_ = 0;
};

class JsonValueSource final : public Source {
 public:
  explicit JsonValueSource(JsonValue value) : Source(nullptr), pending_(std::move(value)) {}

  // The value the next read consumes.
  void set_pending(JsonValue v) { pending_ = std::move(v); }

  Dialect dialect() const override { return Dialect::Json; }
  bool holds_values() const override { return true; }

  ReadResult read_struct(std::string_view expectation, MapBody map, SeqBody seq) override {
    JsonValue v = take();
    if (v.is_object()) {
      ValueMap access(*this, v.as_object().take_members());
      return map(access);
    }
    if (v.is_array()) {
      ValueSeq access(*this, std::move(v.as_array()));
      DOVRA_TRY(seq(access));
      if (access.size_hint() != 0) return err(custom(invalid_length(access.total(), kExpectFewerInArray)));
      return ok;
    }
    return err(custom(invalid_type(json::describe_value(v), expectation)));
  }

  // An object, or an array whose first element is the tag (the tag search
  // takes every element, so the surplus check never fires).
  ReadResult read_tagged_value(std::string_view expectation, MapBody map, SeqBody seq) override {
    return read_struct(expectation, map, seq);
  }

  // Only a string names a variant here.
  ReadResultOf<size_t> read_variant_tag(const VariantTable& table) override {
    JsonValue v = take();
    if (!v.is_string()) return err(custom(invalid_type(json::describe_value(v), kExpectVariantIdentifier)));
    if (auto i = table.match(v.as_string())) return *i;
    return err(custom(table.unknown_variant_message(v.as_string())));
  }

  ReadResult read_content(const ReadScope&, Content& out) override {
    out = content_from_json(take());
    return ok;
  }

  ReadResult read_seq(SeqBody body) override {
    JsonValue v = take();
    if (!v.is_array()) return err(custom(invalid_type(json::describe_value(v), kExpectSequence)));
    ValueSeq access(*this, std::move(v.as_array()));
    return body(access);
  }

  ReadResult read_map(MapBody body) override {
    JsonValue v = take();
    if (!v.is_object()) return err(custom(invalid_type(json::describe_value(v), kExpectMap)));
    ValueMap access(*this, v.as_object().take_members());
    return body(access);
  }

  ReadResultOf<bool> take_absent() override {
    if (!pending_.is_null()) return false;
    take();
    return true;
  }

  ReadResult read_text(std::string& out) override {
    JsonValue v = take();
    if (!v.is_string()) return err(custom(invalid_type(json::describe_value(v), kExpectString)));
    out = std::move(v.as_string());
    return ok;
  }

  ReadResultOf<bool> read_bool() override {
    JsonValue v = take();
    if (!v.is_bool()) return err(custom(invalid_type(json::describe_value(v), kExpectBoolean)));
    return v.as_bool();
  }

  ReadResultOf<__int128> read_integer(const IntegerType& type) override {
    JsonValue v = take();
    if (!v.is_number() || !v.as_number().is_integer())
      return err(custom(invalid_type(json::describe_value(v), type.name)));
    const json::JsonNumber& n = v.as_number();
    const FoundInteger found = n.kind() == json::JsonNumber::Kind::Unsigned ? FoundInteger::from_u64(n.u64())
                                                                          : FoundInteger::from_i64(n.i64());
    if (auto in = found.in_range(type)) return *in;
    return err(custom(invalid_value(found.describe(), type.name)));
  }

  ReadResultOf<FoundNumber> read_number(std::string_view expectation) override {
    JsonValue v = take();
    if (!v.is_number()) return err(custom(invalid_type(json::describe_value(v), expectation)));
    const json::JsonNumber& n = v.as_number();
    switch (n.kind()) {
      case json::JsonNumber::Kind::Unsigned: return FoundNumber{true, FoundInteger::from_u64(n.u64()), 0};
      case json::JsonNumber::Kind::Signed: return FoundNumber{true, FoundInteger::from_i64(n.i64()), 0};
      case json::JsonNumber::Kind::Float: break;
    }
    return FoundNumber{false, {}, n.f64()};
  }

  // A string naming the variant, or an object with exactly one key naming it
  // whose value is null.
  ReadResultOf<size_t> read_unit_enum(const VariantTable& table, const ReadScope&) override {
    JsonValue v = take();
    if (v.is_string()) {
      if (auto i = table.match(v.as_string())) return *i;
      return err(custom(table.unknown_variant_message(v.as_string())));
    }
    if (!v.is_object()) return err(custom(invalid_type(json::describe_value(v), "string or map")));
    std::vector<JsonMember> members = v.as_object().take_members();
    if (members.size() != 1) return err(custom(invalid_value("map", "map with a single key")));
    const auto i = table.match(members[0].key);
    if (!i) return err(custom(table.unknown_variant_message(members[0].key)));
    if (!members[0].value.is_null())
      return err(custom(invalid_type(json::describe_value(members[0].value), kExpectUnit)));
    return *i;
  }

  ReadResult skip() override {
    take();
    return ok;
  }

  ReadError custom(std::string message) override { return json::json_error(std::move(message)); }

 private:
  JsonValue take() {
    JsonValue v = std::move(pending_);
    pending_ = JsonValue();
    return v;
  }

  JsonValue pending_;
};

ReadResultOf<std::optional<std::string_view>> ValueMap::next_key(std::string_view) {
  if (next_ == members_.size()) return std::optional<std::string_view>();
  JsonMember& m = members_[next_++];
  source_.set_pending(std::move(m.value));
  return std::optional<std::string_view>(m.key);
}

ReadResultOf<bool> ValueMap::next_key_content(Content& key) {
  if (next_ == members_.size()) return false;
  JsonMember& m = members_[next_++];
  source_.set_pending(std::move(m.value));
  key = Content::string(std::move(m.key));
  return true;
}

ReadResult ValueMap::value(ValueFn read) { return read(source_); }

ReadResultOf<bool> ValueSeq::next_element(ValueFn read) {
  if (next_ == items_.size()) return false;
  source_.set_pending(std::move(items_[next_++]));
  DOVRA_TRY(read(source_));
  return true;
}

}  // namespace

dovra::support::Result<void, json::JsonError> read_content_document(Content value, RootFn root) {
  JsonValueSource outer{JsonValue()};  // gives the messages their error type
  const ReadScope scope = ReadScope::root();
  ReadResult r = read_from_content(outer, value, Ownership::Owned, [&](Source& s) { return root(s, scope); });
  if (!r) return err(std::get<JsonError>(std::move(r).error().cause));
  return ok;
}

dovra::support::Result<void, json::JsonError> read_json_value_document(JsonValue value, RootFn root) {
  JsonValueSource source(std::move(value));
  const ReadScope scope = ReadScope::root();
  ReadResult r = root(source, scope);
  if (!r) return err(std::get<JsonError>(std::move(r).error().cause));
  return ok;
}

}  // namespace talvo::metadata
