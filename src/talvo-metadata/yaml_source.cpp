// The YAML front-end over the parsed events of one document.
//
// Aliases are followed to their anchored node; replaying is bounded so that
// an alias bomb fails with "repetition limit exceeded" instead of taking the
// process's time and memory. Reader messages carry the mark of the node that
// raised them and the YAML path text of that node ("model.attention",
// ".[0]"), besides the key path that the tracker records.
#include "talvo-json/text_forms.hpp"
#include "talvo-metadata/buffering.hpp"
#include "talvo-metadata/load.hpp"
#include "talvo-metadata/yaml_document.hpp"
#include "talvo-metadata/yaml_scalar.hpp"

namespace talvo::metadata {
namespace {

using dovra::support::err;
using dovra::support::ok;
using Kind = YamlEvent::Kind;

constexpr uint8_t kYamlSourceNestingBudget = 128;
// Alias expansion limits: references followed, and events read again.
constexpr size_t kMaxAliasReferences = 10000;
constexpr size_t kMaxReplayedEvents = 1000000;

// One step of the YAML reader's own path text.
struct PathFrame {
  enum class Kind : uint8_t { Seq, Map, Unknown };
  Kind kind;
  std::string_view key;
  size_t index;
};

std::string path_text(const std::vector<PathFrame>& frames, size_t n) {
  if (n == 0) return ".";
  const PathFrame& f = frames[n - 1];
  if (f.kind == PathFrame::Kind::Seq) return path_text(frames, n - 1) + "[" + std::to_string(f.index) + "]";
  std::string prefix = n == 1 ? std::string() : path_text(frames, n - 1) + ".";
  return prefix + (f.kind == PathFrame::Kind::Map ? std::string(f.key) : std::string("?"));
}

bool is_empty_plain(const YamlEvent& e) {
  return e.kind == Kind::Scalar && e.style == ScalarStyle::Plain && e.value.empty();
}

// A node tagged "!name": a variant named by its tag.
bool has_local_tag(const YamlEvent& e) { return e.tag && !e.tag->empty() && (*e.tag)[0] == '!'; }

class YamlSource;

class YamlMap final : public MapAccess {
 public:
  YamlMap(YamlSource& source, bool empty) : source_(source), empty_(empty) {}
  ReadResultOf<std::optional<std::string_view>> next_key(std::string_view expectation) override;
  ReadResultOf<bool> next_key_content(Content& key) override;
  ReadError key_error(std::string message) override;
  ReadResult value(ValueFn read) override;

 private:
  YamlSource& source_;
  bool empty_;
  YamlMark key_mark_;
  PathFrame frame_{PathFrame::Kind::Unknown, {}, 0};
};

class YamlSeq final : public SeqAccess {
 public:
  YamlSeq(YamlSource& source, bool empty) : source_(source), empty_(empty) {}
  ReadResultOf<bool> next_element(ValueFn read) override;

 private:
  YamlSource& source_;
  bool empty_;
  size_t index_ = 0;
};

class YamlSource final : public Source {
 public:
  YamlSource(const YamlDocument& doc, ErrorPathTracker* tracker)
      : Source(tracker), ev_(doc.events), doc_error_(doc.error) {}

  Dialect dialect() const override { return Dialect::Yaml; }

  // A mapping or a sequence; a node tagged "!name" is an enum here.
  ReadResult read_tagged_value(std::string_view expectation, MapBody map, SeqBody seq) override {
    return on_node([&](const YamlEvent& e) -> ReadResult {
      if (has_local_tag(e)) return err(placed_error(custom(invalid_type("enum", expectation)), e.mark));
      if (e.kind == Kind::MappingStart) return placed(read_mapping(e, map), e.mark);
      if (e.kind == Kind::SequenceStart) return placed(read_sequence(e, seq), e.mark);
      return err(placed_error(invalid_type_of(e, expectation), e.mark));
    });
  }

  // The text of any scalar, whatever its style: a plain 0 is the name "0".
  ReadResultOf<size_t> read_variant_tag(const VariantTable& table) override {
    return on_node([&](const YamlEvent& e) -> ReadResultOf<size_t> {
      if (e.kind != Kind::Scalar) return err(placed_error(invalid_type_of(e, kExpectVariantIdentifier), e.mark));
      const auto v = table.match(e.value);
      if (!v) return err(placed_error(custom(table.unknown_variant_message(e.value)), e.mark));
      ++pos_;
      return *v;
    });
  }

  ReadResult read_content(const ReadScope& scope, Content& out) override { return buffer_node(&scope, out); }

  ReadResult read_struct(std::string_view expectation, MapBody map, SeqBody) override {
    return on_node([&](const YamlEvent& e) -> ReadResult {
      if (e.kind == Kind::MappingStart) return placed(read_mapping(e, map), e.mark);
      if (is_empty_plain(e)) return placed(read_empty_mapping(map), e.mark);
      return err(placed_error(invalid_type_of(e, expectation), e.mark));
    });
  }

  ReadResult read_seq(SeqBody body) override {
    return on_node([&](const YamlEvent& e) -> ReadResult {
      if (e.kind == Kind::SequenceStart) return placed(read_sequence(e, body), e.mark);
      if (is_empty_plain(e)) {
        ++pos_;
        YamlSeq empty(*this, true);
        return placed(body(empty), e.mark);
      }
      return err(placed_error(invalid_type_of(e, kExpectSequence), e.mark));
    });
  }

  ReadResult read_map(MapBody body) override {
    return on_node([&](const YamlEvent& e) -> ReadResult {
      if (e.kind == Kind::MappingStart) return placed(read_mapping(e, body), e.mark);
      if (is_empty_plain(e)) return placed(read_empty_mapping(body), e.mark);
      return err(placed_error(invalid_type_of(e, kExpectMap), e.mark));
    });
  }

  // Absent: a plain scalar that is empty or a null word, or that is tagged
  // !!null with a null word; !!null on other text is refused.
  ReadResultOf<bool> take_absent() override {
    if (pos_ >= ev_.size()) return err(end_error());
    const YamlEvent& at = ev_[pos_];
    const YamlEvent& node = at.kind == Kind::Alias ? ev_[at.target] : at;
    if (node.kind != Kind::Scalar || node.style != ScalarStyle::Plain) return false;
    if (node.tag && *node.tag == kNullTag) {
      if (!is_null_word(node.value)) return err(custom(invalid_value(json::describe_string(node.value), "null")));
    } else if (node.tag || !(node.value.empty() || is_null_word(node.value))) {
      return false;
    }
    if (at.kind == Kind::Alias) DOVRA_TRY(count_jump(at.target));
    ++pos_;
    return true;
  }

  ReadResult read_text(std::string& out) override {
    return on_node([&](const YamlEvent& e) -> ReadResult {
      if (e.kind != Kind::Scalar) return err(placed_error(invalid_type_of(e, kExpectString), e.mark));
      out = e.value;
      ++pos_;
      return ok;
    });
  }

  ReadResultOf<bool> read_bool() override {
    return scalar_of_kind<bool>(kExpectBoolean, [](const ResolvedScalar& s) -> std::optional<bool> {
      if (s.kind == ResolvedScalar::Kind::Bool) return s.boolean;
      return std::nullopt;
    });
  }

  ReadResultOf<__int128> read_integer(const IntegerType& type) override {
    return on_node([&](const YamlEvent& e) -> ReadResultOf<__int128> {
      auto s = resolved(e, type.name);
      if (!s) return err(placed_error(std::move(s).error(), e.mark));
      if (s->kind != ResolvedScalar::Kind::Integer)
        return err(placed_error(custom(invalid_type(s->describe(), type.name)), e.mark));
      if (auto v = s->integer.in_range(type)) {
        ++pos_;
        return *v;
      }
      return err(placed_error(custom(invalid_value(s->integer.describe(), type.name)), e.mark));
    });
  }

  ReadResultOf<FoundNumber> read_number(std::string_view expectation) override {
    return scalar_of_kind<FoundNumber>(expectation, [](const ResolvedScalar& s) -> std::optional<FoundNumber> {
      if (s.kind == ResolvedScalar::Kind::Integer) return FoundNumber{true, s.integer, 0};
      if (s.kind == ResolvedScalar::Kind::Float) return FoundNumber{false, {}, s.f64};
      return std::nullopt;
    });
  }

  ReadResultOf<size_t> read_unit_enum(const VariantTable& table, const ReadScope& scope) override;

  // Passes over the value's events without following aliases.
  ReadResult skip() override {
    if (pos_ >= ev_.size()) return err(end_error());
    const size_t end = ev_[pos_].end;
    if (end > ev_.size()) {
      pos_ = ev_.size();
      return err(end_error());
    }
    pos_ = end;
    return ok;
  }

  ReadError custom(std::string message) override { return YamlError::message_error(std::move(message)); }

 private:
  friend class YamlMap;
  friend class YamlSeq;

  // Runs `read` on the node at the current position. An alias is followed:
  // `read` sees the anchored node and reading resumes after the alias.
  template <class F>
  auto on_node(F&& read) -> decltype(read(std::declval<const YamlEvent&>())) {
    if (pos_ >= ev_.size()) return err(end_error());
    const YamlEvent& e = ev_[pos_];
    if (e.kind != Kind::Alias) return read(e);
    DOVRA_TRY(count_jump(e.target));
    const size_t resume = pos_ + 1;
    pos_ = e.target;
    auto r = read(ev_[pos_]);
    pos_ = resume;
    return r;
  }

  ReadResult count_jump(size_t target) {
    const size_t node_end = std::min(ev_[target].end, ev_.size());
    replayed_ += node_end - target;
    if (++jumps_ > kMaxAliasReferences || replayed_ > kMaxReplayedEvents)
      return err(YamlError::of_kind(YamlError::Kind::RepetitionLimitExceeded));
    return ok;
  }

  ReadError end_error() const {
    if (doc_error_) return *doc_error_;
    return YamlError::of_kind(YamlError::Kind::EndOfStream);
  }

  // A reader's message that has no place yet takes the node's mark and path.
  ReadError placed_error(ReadError e, const YamlMark& mark) const {
    auto* y = std::get_if<YamlError>(&e.cause);
    if (y != nullptr && y->kind == YamlError::Kind::Message && !y->mark) {
      y->mark = mark;
      y->path = path_text(path_, path_.size());
    }
    return e;
  }
  template <class T>
  ReadResultOf<T> placed(ReadResultOf<T> r, const YamlMark& mark) const {
    if (r) return r;
    return err(placed_error(std::move(r).error(), mark));
  }
  ReadResult placed(ReadResult r, const YamlMark& mark) const {
    if (r) return r;
    return err(placed_error(std::move(r).error(), mark));
  }

  ReadError invalid_type_of(const YamlEvent& e, std::string_view expectation) {
    switch (e.kind) {
      case Kind::SequenceStart: return custom(invalid_type("sequence", expectation));
      case Kind::MappingStart: return custom(invalid_type("map", expectation));
      default: break;
    }
    auto s = resolve_scalar(e);
    if (!s) return custom(std::move(s).error());
    return custom(invalid_type(s->describe(), expectation));
  }

  // The node as a resolved scalar, or the invalid-type failure.
  ReadResultOf<ResolvedScalar> resolved(const YamlEvent& e, std::string_view expectation) {
    if (e.kind != Kind::Scalar) return err(invalid_type_of(e, expectation));
    auto s = resolve_scalar(e);
    if (!s) return err(custom(std::move(s).error()));
    return *s;
  }

  template <class T, class Pick>
  ReadResultOf<T> scalar_of_kind(std::string_view expectation, Pick pick) {
    return on_node([&](const YamlEvent& e) -> ReadResultOf<T> {
      auto s = resolved(e, expectation);
      if (!s) return err(placed_error(std::move(s).error(), e.mark));
      if (std::optional<T> v = pick(*s)) {
        ++pos_;
        return *v;
      }
      return err(placed_error(custom(invalid_type(s->describe(), expectation)), e.mark));
    });
  }

  // A mapping or sequence: one unit of the nesting budget while its body
  // reads the entries or elements, then its end event.
  template <class Access, class Body>
  ReadResult read_collection(const YamlEvent& start, Kind end, Body body) {
    if (budget_ == 0) return err(YamlError::of_kind(YamlError::Kind::RecursionLimitExceeded, start.mark));
    --budget_;
    ++pos_;
    Access access(*this, false);
    ReadResult r = body(access);
    ++budget_;
    DOVRA_TRY(r);
    return close(end);
  }

  ReadResult read_mapping(const YamlEvent& start, MapBody body) {
    return read_collection<YamlMap>(start, Kind::MappingEnd, body);
  }

  ReadResult read_sequence(const YamlEvent& start, SeqBody body) {
    return read_collection<YamlSeq>(start, Kind::SequenceEnd, body);
  }

  ReadResult read_empty_mapping(MapBody body) {
    ++pos_;
    YamlMap empty(*this, true);
    return body(empty);
  }

  // The node at the current position as buffered content: scalars resolved
  // by the core schema (a plain 2 is an integer here, while a text field
  // takes it as text), aliases followed. `scope` (none inside a key) tracks
  // the entries and elements.
  ReadResult buffer_node(const ReadScope* scope, Content& out);
  ReadResult buffer_child(const ReadScope* scope, Content& out) {
    ReadResult r = buffer_node(scope, out);
    if (!r && scope != nullptr) record(*scope);
    return r;
  }
  ReadResultOf<Content> scalar_content(const YamlEvent& e);

  ReadResult close(Kind end) {
    if (pos_ >= ev_.size() || ev_[pos_].kind != end) return err(end_error());
    ++pos_;
    return ok;
  }

  const std::vector<YamlEvent>& ev_;
  const std::optional<YamlError>& doc_error_;
  size_t pos_ = 0;
  uint8_t budget_ = kYamlSourceNestingBudget;
  size_t jumps_ = 0;
  size_t replayed_ = 0;
  std::vector<PathFrame> path_;
};

ReadResultOf<std::optional<std::string_view>> YamlMap::next_key(std::string_view expectation) {
  using Key = std::optional<std::string_view>;
  if (empty_) return Key();
  YamlSource& s = source_;
  if (s.pos_ >= s.ev_.size()) return err(s.end_error());
  const YamlEvent& at = s.ev_[s.pos_];
  if (at.kind == Kind::MappingEnd) return Key();
  // A key given through an alias has no place in the YAML path text.
  frame_ = PathFrame{at.kind == Kind::Scalar ? PathFrame::Kind::Map : PathFrame::Kind::Unknown, {}, 0};
  return s.on_node([&](const YamlEvent& k) -> ReadResultOf<Key> {
    if (k.kind != Kind::Scalar) return err(s.placed_error(s.invalid_type_of(k, expectation), k.mark));
    ++s.pos_;
    key_mark_ = k.mark;
    frame_.key = k.value;
    return Key(std::string_view(k.value));
  });
}

ReadResultOf<bool> YamlMap::next_key_content(Content& key) {
  if (empty_) return false;
  YamlSource& s = source_;
  if (s.pos_ >= s.ev_.size()) return err(s.end_error());
  const YamlEvent& at = s.ev_[s.pos_];
  if (at.kind == Kind::MappingEnd) return false;
  frame_ = PathFrame{at.kind == Kind::Scalar ? PathFrame::Kind::Map : PathFrame::Kind::Unknown, {}, 0};
  if (at.kind == Kind::Scalar) {
    key_mark_ = at.mark;
    frame_.key = at.value;
  }
  DOVRA_TRY(s.buffer_node(nullptr, key));
  return true;
}

ReadError YamlMap::key_error(std::string message) {
  return source_.placed_error(source_.custom(std::move(message)), key_mark_);
}

ReadResult YamlMap::value(ValueFn read) {
  source_.path_.push_back(frame_);
  ReadResult r = read(source_);
  source_.path_.pop_back();
  return r;
}

ReadResultOf<bool> YamlSeq::next_element(ValueFn read) {
  if (empty_) return false;
  YamlSource& s = source_;
  if (s.pos_ >= s.ev_.size()) return err(s.end_error());
  if (s.ev_[s.pos_].kind == Kind::SequenceEnd) return false;
  s.path_.push_back(PathFrame{PathFrame::Kind::Seq, {}, index_++});
  ReadResult r = read(s);
  s.path_.pop_back();
  DOVRA_TRY(r);
  return true;
}

ReadResultOf<Content> YamlSource::scalar_content(const YamlEvent& e) {
  auto s = resolve_scalar(e);
  if (!s) return err(custom(std::move(s).error()));
  switch (s->kind) {
    case ResolvedScalar::Kind::Null: return Content();
    case ResolvedScalar::Kind::Bool: return Content::boolean(s->boolean);
    case ResolvedScalar::Kind::Float: return Content::f64(s->f64);
    case ResolvedScalar::Kind::String: return Content::string(e.value);
    case ResolvedScalar::Kind::Integer: break;
  }
  const FoundInteger& i = s->integer;
  // Past 64 bits an integer has no buffered form.
  if (i.wide) return err(custom(invalid_type(i.describe(), kExpectAnyValue)));
  if (!i.negative) return Content::u64(static_cast<uint64_t>(i.magnitude));
  return Content::i64(static_cast<int64_t>(-static_cast<__int128>(i.magnitude)));
}

ReadResult YamlSource::buffer_node(const ReadScope* scope, Content& out) {
  return on_node([&](const YamlEvent& e) -> ReadResult {
    if (has_local_tag(e)) return err(placed_error(custom(std::string(kEnumInBuffer)), e.mark));
    if (e.kind == Kind::Scalar) {
      auto c = scalar_content(e);
      if (!c) return err(placed_error(std::move(c).error(), e.mark));
      out = std::move(*c);
      ++pos_;
      return ok;
    }
    const auto child = [this](Source&, const ReadScope* at, Content& value) { return buffer_child(at, value); };
    if (e.kind == Kind::SequenceStart)
      return placed(read_sequence(e, [&](SeqAccess& seq) { return buffer_elements(scope, seq, child, out); }), e.mark);
    if (e.kind != Kind::MappingStart) return err(end_error());
    return placed(read_mapping(e, [&](MapAccess& map) { return buffer_entries(*this, scope, map, child, out); }),
                  e.mark);
  });
}

// A scalar naming the variant, or a node tagged "!name" whose content is the
// unit variant's (empty or a null word). An untagged mapping or sequence is
// refused, the one-key mapping form included.
ReadResultOf<size_t> YamlSource::read_unit_enum(const VariantTable& table, const ReadScope& scope) {
  return on_node([&](const YamlEvent& e) -> ReadResultOf<size_t> {
    if (!has_local_tag(e)) {
      if (e.kind != Kind::Scalar) {
        return err(placed_error(
            custom(invalid_type(e.kind == Kind::SequenceStart ? "sequence" : "map", "a YAML tag starting with '!'")),
            e.mark));
      }
      const auto v = table.match(e.value);
      if (!v) return err(placed_error(custom(table.unknown_variant_message(e.value)), e.mark));
      ++pos_;
      return *v;
    }
    const std::string_view name = e.tag->size() > 1 ? std::string_view(*e.tag).substr(1) : std::string_view("!");
    const auto v = table.match(name);
    if (!v) return err(placed_error(custom(table.unknown_variant_message(name)), e.mark));
    ReadResult content = [&]() -> ReadResult {
      if (e.kind == Kind::SequenceStart) return err(custom(invalid_type("sequence", kExpectUnit)));
      if (e.kind == Kind::MappingStart) return err(custom(invalid_type("map", kExpectUnit)));
      if (e.style != ScalarStyle::Plain || !(e.value.empty() || is_null_word(e.value)))
        return err(custom(invalid_value(json::describe_string(e.value), "null")));
      ++pos_;
      return ok;
    }();
    if (!content) {
      record(scope.variant(name));
      return err(placed_error(std::move(content).error(), e.mark));
    }
    return *v;
  });
}

}  // namespace

dovra::support::Result<void, TrackedReadError> read_yaml_document(std::string_view text, RootFn root) {
  YamlLoader loader(text);
  std::optional<YamlDocument> doc = loader.next_document();
  if (!doc) return err(TrackedReadError{{}, YamlError::of_kind(YamlError::Kind::EndOfStream)});
  ErrorPathTracker tracker;
  YamlSource source(*doc, &tracker);
  const ReadScope scope = ReadScope::root();
  ReadResult r = root(source, scope);
  if (!r) return err(TrackedReadError{tracker.take_path(), std::move(r).error()});
  // A syntax error after the value is still an error of the document.
  if (doc->error) return err(TrackedReadError{{}, *doc->error});
  if (loader.next_document())
    return err(TrackedReadError{{}, YamlError::of_kind(YamlError::Kind::MoreThanOneDocument)});
  return ok;
}

}  // namespace talvo::metadata
