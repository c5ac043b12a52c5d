// Source: what a front-end (JSON text, YAML, a JsonValue) offers the reader
// engine.
//
// The engine decides what a value means (which record field a key names,
// which fields are missing, how long an array form may be); a source decides
// which written forms a value may take, how its syntax is checked, how a
// found value is described in a message and where a failure is placed. A
// structure, list or map is read by handing the source a body; the source
// opens the value, runs the body over a MapAccess or SeqAccess, closes the
// value and places any failure that left the body without a position.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dovra-support/result.hpp"
#include "talvo-metadata/content.hpp"
#include "talvo-metadata/function_ref.hpp"
#include "talvo-metadata/key_path.hpp"
#include "talvo-metadata/messages.hpp"
#include "talvo-metadata/read_error.hpp"

namespace talvo::metadata {

using ReadResult = dovra::support::Result<void, ReadError>;
template <class T>
using ReadResultOf = dovra::support::Result<T, ReadError>;

class Source;
using ValueFn = FunctionRef<ReadResult(Source&)>;

// The variant names of a unit enumeration, in declaration order.
struct VariantTable {
  std::string_view enum_name;
  std::span<const std::string_view> names;

  // The variant's position, or none.
  std::optional<size_t> match(std::string_view name) const;
  std::string unknown_variant_message(std::string_view name) const;
};

// A record's key: its text, or, in buffered content only, an unsigned
// integer naming the field by position.
struct FieldKey {
  std::string_view text;  // matched against the field names byte for byte
  std::string_view shown;  // how a message names the key (bytes: as UTF-8 text)
  std::optional<uint64_t> position;
};

// The entries of a mapping, one key and value at a time.
class MapAccess {
 public:
  // The next key's text, or none at the end of the mapping. `expectation`
  // names what a key that is not text fails against ("field identifier" for
  // records, "a string" for maps). The text stays valid until the entry's
  // value has been read.
  virtual ReadResultOf<std::optional<std::string_view>> next_key(std::string_view expectation) = 0;
  // The next key of a record ("field identifier" for a key that is neither).
  virtual ReadResultOf<std::optional<FieldKey>> next_field_key();
  // The next key whatever it holds, as buffered content (the tag search of
  // an internally tagged enumeration); false at the end of the mapping.
  virtual ReadResultOf<bool> next_key_content(Content& key) = 0;
  // The number of entries left, when the front-end knows it (else 0).
  virtual size_t size_hint() const { return 0; }
  // A failure about the key just read (an unknown field), placed as the
  // front-end places key failures.
  virtual ReadError key_error(std::string message) = 0;
  // Reads the value of the key just read (after the colon in JSON text).
  virtual ReadResult value(ValueFn read) = 0;

 protected:
  ~MapAccess() = default;
};

// The elements of a sequence.
class SeqAccess {
 public:
  // Reads the next element with `read`; false at the end of the sequence.
  virtual ReadResultOf<bool> next_element(ValueFn read) = 0;
  // The number of elements left, when the front-end knows it (else 0).
  virtual size_t size_hint() const { return 0; }

 protected:
  ~SeqAccess() = default;
};

using MapBody = FunctionRef<ReadResult(MapAccess&)>;
using SeqBody = FunctionRef<ReadResult(SeqAccess&)>;

class Source {
 public:
  explicit Source(ErrorPathTracker* tracker) : tracker_(tracker) {}
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The tracking point: records the scope's path unless a deeper failure
  // already did. Sources without key paths (JSON values) record nothing.
  void record(const ReadScope& scope) {
    if (tracker_ != nullptr) tracker_->record(scope);
  }

  // How this front-end's messages describe found values.
  virtual Dialect dialect() const = 0;
  // True for values already in memory (a JsonValue, buffered content), false
  // for text; a record row may read differently there (FieldSpec).
  virtual bool holds_values() const { return false; }

  // A structure, in mapping form through `map` or, where the front-end
  // allows it, in sequence form through `seq`; any other value fails with
  // "invalid type" and `expectation` ("struct TensorContract").
  virtual ReadResult read_struct(std::string_view expectation, MapBody map, SeqBody seq) = 0;
  // An internally tagged enumeration's value: a mapping through `map` or a
  // sequence through `seq`, on every front-end; any other value fails with
  // "invalid type" and `expectation` ("internally tagged enum BatchLayout").
  virtual ReadResult read_tagged_value(std::string_view expectation, MapBody map, SeqBody seq) = 0;
  // The value of a tag: a variant named by its text (inside buffered content
  // also by its position), as the variant's position in `table`.
  virtual ReadResultOf<size_t> read_variant_tag(const VariantTable& table) = 0;
  // Takes the value in whole as buffered content. `scope` is the value's
  // place: a failure inside it (syntax, nesting, a YAML "!" tag) records the
  // innermost place it reached.
  virtual ReadResult read_content(const ReadScope& scope, Content& out) = 0;
  // The buffered value about to be read, for readers that look at its kind
  // before reading it; none on text and JSON value front-ends.
  virtual const Content* lend_content() { return nullptr; }
  // A list or set ("a sequence").
  virtual ReadResult read_seq(SeqBody body) = 0;
  // A map keyed by text ("a map").
  virtual ReadResult read_map(MapBody body) = 0;
  // True, with the value consumed, when an optional value is absent.
  virtual ReadResultOf<bool> take_absent() = 0;
  virtual ReadResult read_text(std::string& out) = 0;
  virtual ReadResultOf<bool> read_bool() = 0;
  // An integer within `type`'s range.
  virtual ReadResultOf<__int128> read_integer(const IntegerType& type) = 0;
  // Any number, for a float target named by `expectation` ("f32", "f64").
  virtual ReadResultOf<FoundNumber> read_number(std::string_view expectation) = 0;
  // A unit enumeration's variant position; `scope` is the value's own,
  // under which a variant's content is read.
  virtual ReadResultOf<size_t> read_unit_enum(const VariantTable& table, const ReadScope& scope) = 0;
  // Reads the value whatever it holds and drops it.
  virtual ReadResult skip() = 0;
  // A failure with the given text, placed by the enclosing read.
  virtual ReadError custom(std::string message) = 0;

 private:
  ErrorPathTracker* tracker_;
};

// Buffers the value as a tracked read at `scope`.
inline ReadResult read_tracked_content(Source& s, const ReadScope& scope, Content& out) {
  ReadResult r = s.read_content(scope, out);
  if (!r) s.record(scope);
  return r;
}

}  // namespace talvo::metadata
