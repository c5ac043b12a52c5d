#include "talvo-metadata/content_source.hpp"

#include "dovra-support/utf8.hpp"

namespace talvo::metadata {
namespace {

using dovra::support::err;
using dovra::support::ok;

class ContentSource;

class ContentMap final : public MapAccess {
 public:
  ContentMap(ContentSource& source, Content::Map& entries) : source_(source), entries_(entries) {}
  ReadResultOf<std::optional<std::string_view>> next_key(std::string_view expectation) override;
  ReadResultOf<std::optional<FieldKey>> next_field_key() override;
  ReadResultOf<bool> next_key_content(Content& key) override;
  ReadError key_error(std::string message) override;
  ReadResult value(ValueFn read) override;
  size_t size_hint() const override { return entries_.size() - next_; }

 private:
  ContentSource& source_;
  Content::Map& entries_;
  size_t next_ = 0;
  std::string shown_;  // a byte key as text, for its message
};

class ContentSeq final : public SeqAccess {
 public:
  ContentSeq(ContentSource& source, Content::Seq& items) : source_(source), items_(items) {}
  ReadResultOf<bool> next_element(ValueFn read) override;
  size_t size_hint() const override { return items_.size() - next_; }
  size_t taken() const { return next_; }

 private:
  ContentSource& source_;
  Content::Seq& items_;
  size_t next_ = 0;
};

class ContentSource final : public Source {
 public:
  // Borrowed content is never written through `value`.
  ContentSource(Source& outer, Content& value, Ownership ownership)
      : Source(nullptr), outer_(outer), current_(&value), owned_(ownership == Ownership::Owned) {}

  void set_current(Content* c) { current_ = c; }
  bool owned() const { return owned_; }

  Dialect dialect() const override { return outer_.dialect(); }
  bool holds_values() const override { return true; }

  // A record in sequence form takes elements for its fields; any left over
  // fail with the count it took.
  ReadResult read_struct(std::string_view expectation, MapBody map, SeqBody seq) override {
    Content& c = *current_;
    if (c.kind() == Content::Kind::Map) {
      ContentMap access(*this, c.as_map());
      return map(access);
    }
    if (c.kind() == Content::Kind::Seq) return read_all(c.as_seq(), seq);
    return err(invalid_type_of(c, expectation));
  }

  ReadResult read_tagged_value(std::string_view expectation, MapBody map, SeqBody seq) override {
    return read_struct(expectation, map, seq);
  }

  ReadResult read_seq(SeqBody body) override {
    Content& c = *current_;
    if (c.kind() != Content::Kind::Seq) return err(invalid_type_of(c, kExpectSequence));
    return read_all(c.as_seq(), body);
  }

  ReadResult read_map(MapBody body) override {
    Content& c = *current_;
    if (c.kind() != Content::Kind::Map) return err(invalid_type_of(c, kExpectMap));
    ContentMap access(*this, c.as_map());
    return body(access);
  }

  ReadResultOf<bool> take_absent() override { return current_->is_unit(); }

  ReadResult read_text(std::string& out) override {
    Content& c = *current_;
    if (c.kind() == Content::Kind::String) {
      out = owned_ ? std::move(c.text_storage()) : std::string(c.text());
      return ok;
    }
    if (c.kind() != Content::Kind::Bytes) return err(invalid_type_of(c, kExpectString));
    if (!dovra::support::is_valid_utf8(c.text())) return err(custom(invalid_value("byte array", kExpectString)));
    out = owned_ ? std::move(c.text_storage()) : std::string(c.text());
    return ok;
  }

  ReadResultOf<bool> read_bool() override {
    if (current_->kind() != Content::Kind::Bool) return err(invalid_type_of(*current_, kExpectBoolean));
    return current_->as_bool();
  }

  ReadResultOf<__int128> read_integer(const IntegerType& type) override {
    const Content& c = *current_;
    FoundInteger found;
    if (c.kind() == Content::Kind::U64) {
      found = FoundInteger::from_u64(c.as_u64());
    } else if (c.kind() == Content::Kind::I64) {
      found = FoundInteger::from_i64(c.as_i64());
    } else {
      return err(invalid_type_of(c, type.name));
    }
    if (auto v = found.in_range(type)) return *v;
    return err(custom(invalid_value(found.describe(), type.name)));
  }

  ReadResultOf<FoundNumber> read_number(std::string_view expectation) override {
    const Content& c = *current_;
    switch (c.kind()) {
      case Content::Kind::U64: return FoundNumber{true, FoundInteger::from_u64(c.as_u64()), 0};
      case Content::Kind::I64: return FoundNumber{true, FoundInteger::from_i64(c.as_i64()), 0};
      case Content::Kind::F64: return FoundNumber{false, {}, c.as_f64()};
      default: return err(invalid_type_of(c, expectation));
    }
  }

  // A string naming the variant, or a map with exactly one entry whose key
  // names it and whose value is unit (owned content: or an empty map). The
  // checks run in that order: the entry count, the name, the value.
  ReadResultOf<size_t> read_unit_enum(const VariantTable& table, const ReadScope&) override {
    const Content& c = *current_;
    if (c.kind() == Content::Kind::String) return variant_of(table, c);
    if (c.kind() != Content::Kind::Map) return err(invalid_type_of(c, kExpectStringOrMap));
    const Content::Map& entries = c.as_map();
    if (entries.size() != 1) return err(custom(invalid_value("map", kExpectSingleKeyMap)));
    const size_t variant = DOVRA_TRY(variant_of(table, entries[0].key));
    const Content& v = entries[0].value;
    const bool unit = v.is_unit() || (owned_ && v.kind() == Content::Kind::Map && v.as_map().empty());
    if (!unit) return err(invalid_type_of(v, kExpectUnit));
    return variant;
  }

  ReadResultOf<size_t> read_variant_tag(const VariantTable& table) override { return variant_of(table, *current_); }

  ReadResult read_content(const ReadScope&, Content& out) override {
    out = owned_ ? std::move(*current_) : current_->clone();
    return ok;
  }

  const Content* lend_content() override { return current_; }

  ReadResult skip() override { return ok; }

  ReadError custom(std::string message) override { return outer_.custom(std::move(message)); }

  ReadError invalid_type_of(const Content& c, std::string_view expectation) {
    return custom(invalid_type(describe_content(c, dialect()), expectation));
  }

 private:
  ReadResult read_all(Content::Seq& items, SeqBody body) {
    ContentSeq access(*this, items);
    DOVRA_TRY(body(access));
    if (access.size_hint() == 0) return ok;
    return err(custom(invalid_length(items.size(), elements_in_sequence(access.taken()))));
  }

  // A variant identifier: text (or bytes) by name, an unsigned integer by
  // position.
  ReadResultOf<size_t> variant_of(const VariantTable& table, const Content& id) {
    if (id.is_text()) {
      if (auto v = table.match(id.text())) return *v;
      const std::string name =
          id.kind() == Content::Kind::Bytes ? dovra::support::lossy_utf8(id.text()) : std::string(id.text());
      return err(custom(table.unknown_variant_message(name)));
    }
    if (id.kind() != Content::Kind::U64) return err(invalid_type_of(id, kExpectVariantIdentifier));
    if (id.as_u64() < table.names.size()) return static_cast<size_t>(id.as_u64());
    return err(custom(invalid_value(FoundInteger::from_u64(id.as_u64()).describe(),
                                    index_expectation("variant", table.names.size()))));
  }

  Source& outer_;
  Content* current_;
  bool owned_;
};

ReadResultOf<std::optional<std::string_view>> ContentMap::next_key(std::string_view expectation) {
  using Key = std::optional<std::string_view>;
  if (next_ == entries_.size()) return Key();
  ContentEntry& e = entries_[next_++];
  source_.set_current(&e.value);
  if (e.key.kind() == Content::Kind::String) return Key(e.key.text());
  if (e.key.kind() != Content::Kind::Bytes) return err(source_.invalid_type_of(e.key, expectation));
  if (!dovra::support::is_valid_utf8(e.key.text()))
    return err(source_.custom(invalid_value("byte array", expectation)));
  return Key(e.key.text());
}

ReadResultOf<std::optional<FieldKey>> ContentMap::next_field_key() {
  using Key = std::optional<FieldKey>;
  if (next_ == entries_.size()) return Key();
  ContentEntry& e = entries_[next_++];
  source_.set_current(&e.value);
  if (e.key.kind() == Content::Kind::U64) return Key(FieldKey{{}, {}, e.key.as_u64()});
  if (e.key.kind() == Content::Kind::String) return Key(FieldKey{e.key.text(), e.key.text(), std::nullopt});
  if (e.key.kind() != Content::Kind::Bytes) return err(source_.invalid_type_of(e.key, kExpectFieldIdentifier));
  shown_ = dovra::support::lossy_utf8(e.key.text());
  return Key(FieldKey{e.key.text(), shown_, std::nullopt});
}

ReadResultOf<bool> ContentMap::next_key_content(Content& key) {
  if (next_ == entries_.size()) return false;
  ContentEntry& e = entries_[next_++];
  source_.set_current(&e.value);
  key = source_.owned() ? std::move(e.key) : e.key.clone();
  return true;
}

ReadError ContentMap::key_error(std::string message) { return source_.custom(std::move(message)); }

ReadResult ContentMap::value(ValueFn read) { return read(source_); }

ReadResultOf<bool> ContentSeq::next_element(ValueFn read) {
  if (next_ == items_.size()) return false;
  source_.set_current(&items_[next_++]);
  DOVRA_TRY(read(source_));
  return true;
}

}  // namespace

ReadResult read_from_content(Source& outer, Content& value, Ownership ownership, ValueFn read) {
  ContentSource source(outer, value, ownership);
  return read(source);
}

ReadResult read_from_borrowed_content(Source& outer, const Content& value, ValueFn read) {
  // Every write through the source is guarded by its ownership.
  ContentSource source(outer, const_cast<Content&>(value), Ownership::Borrowed);
  return read(source);
}

}  // namespace talvo::metadata
