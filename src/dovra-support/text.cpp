#include "dovra-support/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace dovra::support {
namespace {

template <class F>
std::string special_or_empty(F v, bool debug) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0 && std::signbit(v)) return debug ? "-0.0" : "-0";
  return {};
}

// A finite value as its shortest round-trip digits d0.d1d2... x 10^exp.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exp = 0;
};

// Only the scientific form of to_chars is shortest for every value: its fixed
// form prints large values exactly (1e20f as 100000002004087734272), so both
// layouts are built from these digits.
template <class F>
Decimal shortest_decimal(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  std::string_view exp = s.substr(e + 1);
  bool exp_negative = exp.front() == '-';
  if (exp.front() == '-' || exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exp);
  if (exp_negative) d.exp = -d.exp;
  return d;
}

// 15 x 10^16 -> "150000000000000000"; 1 x 10^-7 -> "0.0000001".
std::string fixed_layout(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp >= n - 1) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp - (n - 1)), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.exp) + 1);
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.exp) + 1);
  }
  return out;
}

// 15 x 10^16 -> "1.5e16"; -25 x 10^-7 -> "-2.5e-7".
std::string exponent_layout(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += std::to_string(d.exp);
  return out;
}

template <class F>
std::string display_float(F v) {
  if (auto s = special_or_empty(v, false); !s.empty()) return s;
  return fixed_layout(shortest_decimal(v));
}

template <class F>
std::string debug_float(F v) {
  if (auto s = special_or_empty(v, true); !s.empty()) return s;
  F mag = std::fabs(v);
  Decimal d = shortest_decimal(v);
  if (mag != 0 && (mag < F(1e-4) || mag >= F(1e16))) return exponent_layout(d);
  std::string s = fixed_layout(d);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 (and advances by one byte) for a malformed sequence: a bad
// lead or continuation byte, an overlong form, a surrogate or a code point
// past U+10FFFF. Rejecting overlong forms keeps C0 80 from passing for NUL.
long decode_utf8(std::string_view s, size_t& i) {
  static constexpr long kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b0 : b0 & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 2) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < kMinForLength[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

}  // namespace

std::string display_f32(float v) { return display_float(v); }
std::string display_f64(double v) { return display_float(v); }
std::string debug_f32(float v) { return debug_float(v); }
std::string debug_f64(double v) { return debug_float(v); }

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    long cp = decode_utf8(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0) {
      // Not UTF-8: show the byte itself rather than guessing a character.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

void debug_write(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug_write(std::string& out, float v) { out += debug_f32(v); }
void debug_write(std::string& out, double v) { out += debug_f64(v); }
void debug_write(std::string& out, std::string_view v) { out += debug_str(v); }
void debug_write(std::string& out, const std::string& v) { out += debug_str(v); }
void debug_write(std::string& out, const char* v) { out += debug_str(v); }
void debug_write(std::string& out, std::monostate) { out += "()"; }

}  // namespace dovra::support
