#include "talvo-metadata/yaml_scalar.hpp"

#include <cmath>

#include "dovra-support/ascii.hpp"
#include "dovra-support/text.hpp"
#include "talvo-json/text_forms.hpp"
#include "talvo-json/text_reader.hpp"

namespace talvo::metadata {

using dovra::support::err;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Leading zeros followed by digits only ("007", "-01") make a string.
bool digits_but_not_number(std::string_view s) {
  if (starts_with_sign(s)) s.remove_prefix(1);
  if (s.size() <= 1 || s[0] != '0') return false;
  for (char c : s.substr(1))
    if (!is_digit(c)) return false;
  return true;
}

// Digits of `radix`, at least one, accumulated up to 128 bits.
std::optional<unsigned __int128> parse_digits(std::string_view s, unsigned radix) {
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    const int h = dovra::support::ascii_hex_value(c);
    if (h < 0 || static_cast<unsigned>(h) >= radix) return std::nullopt;
    const auto d = static_cast<unsigned>(h);
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    if (v > (max - d) / radix) return std::nullopt;
    v = v * radix + d;
  }
  return v;
}

// Decimal, or 0x / 0o / 0b with an optional sign in front; up to 128 bits.
std::optional<FoundInteger> parse_int(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (starts_with_sign(s)) return std::nullopt;
  } else if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
    if (starts_with_sign(s)) return std::nullopt;
  }
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
    if (starts_with_sign(s)) return std::nullopt;
  } else if (digits_but_not_number(text)) {
    return std::nullopt;
  }
  const auto magnitude = parse_digits(s, radix);
  if (!magnitude) return std::nullopt;
  constexpr unsigned __int128 kU64Max = UINT64_MAX;
  constexpr unsigned __int128 kI64MinMagnitude = static_cast<unsigned __int128>(INT64_MAX) + 1;
  constexpr unsigned __int128 kI128MinMagnitude = static_cast<unsigned __int128>(1) << 127;
  if (!negative) return FoundInteger{false, *magnitude, *magnitude > kU64Max};
  if (*magnitude > kI128MinMagnitude) return std::nullopt;
  return FoundInteger{*magnitude != 0, *magnitude, *magnitude > kI64MinMagnitude};
}

// Decimal floats ("1.5", ".5", "1.", "-2e-3"), ".inf", "-.inf", ".nan" and
// their capitalised spellings; finite decimals only.
std::optional<double> parse_float(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (starts_with_sign(s)) return std::nullopt;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return INFINITY;
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -INFINITY;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return NAN;
  // sign? (digits [. digits*] | . digits) ([eE] sign? digits)?
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return json::decimal_to_f64(s);  // none when it overflows: not a float then
}

ResolvedScalar resolved(ResolvedScalar::Kind kind, std::string_view text) {
  ResolvedScalar r;
  r.kind = kind;
  r.text = text;
  return r;
}

// The resolution of a plain scalar without a tag (or with a local "!" tag).
ResolvedScalar resolve_plain(std::string_view v) {
  if (v.empty() || is_null_word(v)) return resolved(ResolvedScalar::Kind::Null, v);
  if (auto b = parse_bool(v)) {
    ResolvedScalar r = resolved(ResolvedScalar::Kind::Bool, v);
    r.boolean = *b;
    return r;
  }
  if (auto i = parse_int(v)) {
    ResolvedScalar r = resolved(ResolvedScalar::Kind::Integer, v);
    r.integer = *i;
    return r;
  }
  if (!digits_but_not_number(v)) {
    if (auto f = parse_float(v)) {
      ResolvedScalar r = resolved(ResolvedScalar::Kind::Float, v);
      r.f64 = *f;
      return r;
    }
  }
  return resolved(ResolvedScalar::Kind::String, v);
}

}  // namespace

std::string yaml_float_text(double v) {
  std::string s = dovra::support::display_f64(v);
  if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool is_null_word(std::string_view text) {
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_plain_null(const YamlEvent& scalar) {
  return scalar.kind == YamlEvent::Kind::Scalar && scalar.style == ScalarStyle::Plain && !scalar.tag &&
         (scalar.value.empty() || is_null_word(scalar.value));
}

std::string ResolvedScalar::describe() const {
  switch (kind) {
    case Kind::Null: return "unit value";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: return integer.describe();
    case Kind::Float: return "floating point `" + yaml_float_text(f64) + "`";
    case Kind::String: return json::describe_string(text);
  }
  return {};
}

dovra::support::Result<ResolvedScalar, std::string> resolve_scalar(const YamlEvent& e) {
  const std::string_view v = e.value;
  if (e.tag) {
    const std::string_view tag = *e.tag;
    if (tag == kBoolTag) {
      if (auto b = parse_bool(v)) {
        ResolvedScalar r = resolved(ResolvedScalar::Kind::Bool, v);
        r.boolean = *b;
        return r;
      }
      return err(invalid_value(json::describe_string(v), "a boolean"));
    }
    if (tag == kIntTag) {
      if (auto i = parse_int(v)) {
        ResolvedScalar r = resolved(ResolvedScalar::Kind::Integer, v);
        r.integer = *i;
        return r;
      }
      return err(invalid_value(json::describe_string(v), "an integer"));
    }
    if (tag == kFloatTag) {
      if (auto f = parse_float(v)) {
        ResolvedScalar r = resolved(ResolvedScalar::Kind::Float, v);
        r.f64 = *f;
        return r;
      }
      return err(invalid_value(json::describe_string(v), "a float"));
    }
    if (tag == kNullTag) {
      if (is_null_word(v)) return resolved(ResolvedScalar::Kind::Null, v);
      return err(invalid_value(json::describe_string(v), "null"));
    }
    if (!tag.empty() && tag[0] == '!' && e.style == ScalarStyle::Plain) return resolve_plain(v);
    return resolved(ResolvedScalar::Kind::String, v);
  }
  if (e.style == ScalarStyle::Plain) return resolve_plain(v);
  return resolved(ResolvedScalar::Kind::String, v);
}

}  // namespace talvo::metadata
