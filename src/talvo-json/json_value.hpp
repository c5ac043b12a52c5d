// JsonValue: the in-memory JSON value of the generation layer.
//
// Six kinds in a fixed order (null, boolean, number, string, array, object).
// A number keeps the form it was made in: an unsigned 64-bit integer (every
// non-negative integer), a signed 64-bit integer (negative integers) or a
// 64-bit float (3.0 stays a float). An object keeps its keys unique and in the
// order they were first inserted; setting an existing key replaces its value
// in place. Trees of any depth are copied, compared and destroyed without
// recursion, so a deep tree cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvo::json {

class JsonValue;
struct JsonMember;

class JsonNumber {
 public:
  enum class Kind : uint8_t { Unsigned, Signed, Float };

  constexpr JsonNumber() = default;
  static constexpr JsonNumber from_u64(uint64_t v) {
    JsonNumber n;
    n.kind_ = Kind::Unsigned;
    n.u_ = v;
    return n;
  }
  // A non-negative value is held as unsigned.
  static constexpr JsonNumber from_i64(int64_t v) {
    if (v >= 0) return from_u64(static_cast<uint64_t>(v));
    JsonNumber n;
    n.kind_ = Kind::Signed;
    n.i_ = v;
    return n;
  }
  static constexpr JsonNumber from_f64(double v) {
    JsonNumber n;
    n.kind_ = Kind::Float;
    n.f_ = v;
    return n;
  }

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ != Kind::Float; }
  // The held value; only meaningful for the matching kind.
  uint64_t u64() const { return u_; }
  int64_t i64() const { return i_; }
  double f64() const { return f_; }
  // The value as a 64-bit float, integers rounded to nearest.
  double to_f64() const;

  // Same kind and same value (floats compared as numbers: NaN never equal).
  friend bool operator==(const JsonNumber& a, const JsonNumber& b);

 private:
  Kind kind_ = Kind::Unsigned;
  union {
    uint64_t u_ = 0;
    int64_t i_;
    double f_;
  };
};

using JsonArray = std::vector<JsonValue>;

class JsonObject {
 public:
  JsonObject();
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(JsonObject&& other) noexcept;
  JsonObject(const JsonObject& other);
  JsonObject& operator=(const JsonObject& other);
  ~JsonObject();

  size_t size() const;
  bool empty() const;
  void reserve(size_t n);

  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Sets `key` to `value`: a new key goes last; an existing key keeps its
  // place and takes the new value. True when the key was new.
  bool insert_or_assign(std::string key, JsonValue value);

  const JsonMember* begin() const;
  const JsonMember* end() const;
  const JsonMember& operator[](size_t i) const;

  // Hands the members over in order, leaving the object empty.
  std::vector<JsonMember> take_members();

 private:
  friend class JsonValue;
  struct KeyIndex;
  size_t position_of(std::string_view key) const;  // size() when absent
  void index_member(size_t position) const;

  std::vector<JsonMember> members_;
  // Built once the object holds more than a handful of members.
  mutable std::unique_ptr<KeyIndex> index_;
};

class JsonValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(JsonNumber n) : v_(n) {}
  JsonValue(int v) : v_(JsonNumber::from_i64(v)) {}
  JsonValue(int64_t v) : v_(JsonNumber::from_i64(v)) {}
  JsonValue(uint64_t v) : v_(JsonNumber::from_u64(v)) {}
  JsonValue(double v) : v_(JsonNumber::from_f64(v)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a);
  JsonValue(JsonObject o);

  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  ~JsonValue();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the matching kind; asking for another kind is an internal fault.
  bool as_bool() const;
  const JsonNumber& as_number() const;
  const std::string& as_string() const;
  std::string& as_string();
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Deep equality; object members are compared by key, whatever their order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // Moves every non-empty array or object directly inside this value into
  // `out`, so that this value's own destruction goes no deeper.
  void detach_nested(std::vector<JsonValue>& out);
  bool holds_nested_container() const;

  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

}  // namespace talvo::json
