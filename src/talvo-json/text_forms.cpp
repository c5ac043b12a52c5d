#include "talvo-json/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace talvo::json {

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest digits d0.d1d2... x 10^e from the scientific form, laid out
  // around kk, the number of digits before the decimal point.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e_at = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e_at))
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(s.substr(e_at + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_number(const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::Unsigned: return fmt::format("integer `{}`", n.u64());
    case JsonNumber::Kind::Signed: return fmt::format("integer `{}`", n.i64());
    case JsonNumber::Kind::Float: return fmt::format("floating point `{}`", float_text(n.f64()));
  }
  return {};
}

std::string describe_string(std::string_view s) { return "string " + dovra::support::debug_str(s); }

std::string describe_value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Number: return describe_number(v.as_number());
    case JsonValue::Kind::String: return describe_string(v.as_string());
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return {};
}

}  // namespace talvo::json
