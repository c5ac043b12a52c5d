// Buffered content: one value of a document taken in whole before its reader
// knows which shape it has.
//
// An internally tagged enumeration finds its tag anywhere among the entries,
// and an untagged one tries its forms one after the other, so both first take
// the value as a Content tree and read the variant from that. The tree keeps
// what the input said: unit (null), booleans, unsigned and signed integers and
// floats apart, text, bytes, sequences, and maps whose entries stay in
// document order, a repeated key included. Trees of any depth are copied and
// destroyed without recursion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "talvo-json/json_value.hpp"

namespace talvo::metadata {

class Content;
struct ContentEntry;

// How a front-end's messages write a found value: JSON writes a null as "null"
// and floats in their shortest form, YAML writes "unit value" and full
// decimals.
enum class Dialect : uint8_t { Json, Yaml };

class Content {
 public:
  enum class Kind : uint8_t { Unit, Bool, U64, I64, F64, String, Bytes, Seq, Map };
  using Seq = std::vector<Content>;
  using Map = std::vector<ContentEntry>;

  Content();  // unit
  static Content boolean(bool b);
  static Content u64(uint64_t v);
  static Content i64(int64_t v);
  static Content f64(double v);
  static Content string(std::string s);
  static Content bytes(std::string b);
  static Content seq(Seq items);
  static Content map(Map entries);

  Content(Content&& other) noexcept;
  Content& operator=(Content&& other) noexcept;
  ~Content();
  // Deep copies; an untagged choice's reads take what they keep by copy.
  Content clone() const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_unit() const { return kind() == Kind::Unit; }
  // String or bytes.
  bool is_text() const { return kind() == Kind::String || kind() == Kind::Bytes; }
  // True for text (string or bytes) equal to `s` byte for byte.
  bool text_equals(std::string_view s) const { return is_text() && text() == s; }

  // Accessors of the matching kind; another kind is an internal fault.
  bool as_bool() const;
  uint64_t as_u64() const;
  int64_t as_i64() const;
  double as_f64() const;
  // The characters of a string or the bytes of a byte string.
  std::string_view text() const;
  std::string& text_storage();
  const Seq& as_seq() const;
  Seq& as_seq();
  const Map& as_map() const;
  Map& as_map();

  // Same tree (floats compared as numbers). Test and fuzz use.
  friend bool operator==(const Content& a, const Content& b);

 private:
  using Value = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, std::string, Seq, Map>;
  explicit Content(Value v);
  // Moves every non-empty sequence or map directly inside this value into
  // `out`, so that this value's own destruction goes no deeper.
  void detach_nested(std::vector<Content>& out);
  bool holds_nested() const;

  Value v_;
};

struct ContentEntry {
  Content key;
  Content value;
};

// Room reserved up front for a container whose size the input states, so a
// large stated size cannot force a large allocation before the entries are
// there: 1 MiB worth of elements or pairs.
inline constexpr size_t kMaxReservedElements = 32768;
inline constexpr size_t kMaxReservedPairs = 16384;

// null to unit, booleans, non-negative integers to u64, negative ones to
// i64, other numbers to f64, strings, arrays to sequences and objects to maps
// in member order. The value's strings and containers move into the tree.
Content content_from_json(json::JsonValue value);

// "null" or "unit value", "boolean `true`", "integer `3`", "floating point
// `1.5`", "string \"a\"", "byte array", "sequence", "map".
std::string describe_content(const Content& c, Dialect dialect);

}  // namespace talvo::metadata
