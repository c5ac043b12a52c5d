// Where a failed read was: read scopes, the per-document tracker and the
// key path it records.
//
// Every nested read runs under a ReadScope that names its place (an element
// index, a key, a variant name) and points at its parent scope; scopes live on
// the reading call stack and cost nothing on success. When a read fails, the
// innermost tracking point it passes records the path of its scope; every
// outer point leaves that record alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::metadata {

struct KeyPathSegment {
  enum class Kind : uint8_t { Index, Key, Variant, Opaque };
  Kind kind = Kind::Opaque;
  uint64_t index = 0;  // Index
  std::string text;    // Key, Variant

  friend bool operator==(const KeyPathSegment&, const KeyPathSegment&) = default;
};

// Outermost segment first; empty when no failure recorded a place.
using MetadataKeyPath = std::vector<KeyPathSegment>;

// "model.attention[2].name"; an index joins without a dot, an opaque segment
// is "?", the empty path ".".
std::string key_path_text(const MetadataKeyPath& path);
// True for the empty path and for a path of "?" segments only.
bool is_only_opaque(const MetadataKeyPath& path);

class ReadScope {
 public:
  enum class Kind : uint8_t { Root, Element, Entry, OpaqueKey, Variant, Present, Wrapper };

  static ReadScope root() { return ReadScope(Kind::Root, nullptr, 0, {}); }
  // Children; the text of an entry or variant must outlive the child scope.
  ReadScope element(uint64_t index) const { return ReadScope(Kind::Element, this, index, {}); }
  ReadScope entry(std::string_view key) const { return ReadScope(Kind::Entry, this, 0, key); }
  ReadScope opaque_key() const { return ReadScope(Kind::OpaqueKey, this, 0, {}); }
  ReadScope variant(std::string_view name) const { return ReadScope(Kind::Variant, this, 0, name); }
  ReadScope present() const { return ReadScope(Kind::Present, this, 0, {}); }
  ReadScope wrapper() const { return ReadScope(Kind::Wrapper, this, 0, {}); }

  Kind kind() const { return kind_; }
  const ReadScope* parent() const { return parent_; }
  // The path from the root to this scope.
  MetadataKeyPath path() const;

 private:
  ReadScope(Kind kind, const ReadScope* parent, uint64_t index, std::string_view text)
      : kind_(kind), parent_(parent), index_(index), text_(text) {}

  Kind kind_;
  const ReadScope* parent_;
  uint64_t index_;
  std::string_view text_;
};

// One per document read: holds the path of the first failure recorded.
class ErrorPathTracker {
 public:
  void record(const ReadScope& scope) {
    if (!path_) path_ = scope.path();
  }
  bool holds_path() const { return path_.has_value(); }
  MetadataKeyPath take_path() { return path_ ? std::move(*path_) : MetadataKeyPath{}; }

 private:
  std::optional<MetadataKeyPath> path_;
};

}  // namespace talvo::metadata
