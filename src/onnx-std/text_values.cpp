#include "onnx-std/text_values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "dovra-support/utf8.hpp"

namespace dovra::onnx_std::text {
namespace {

using support::err;

struct IntLiteral {
  bool negative = false;
  uint64_t magnitude = 0;
  bool overflow = false;
  std::string text;

  // The value as the range message shows it.
  std::string shown() const {
    return (negative ? "-" : "") + (overflow ? text : std::to_string(magnitude));
  }
};

bool bump_if(Lexer& lex, char punct) {
  auto t = lex.peek();
  if (t && (*t)->is(punct)) {
    lex.bump();
    return true;
  }
  return false;
}

support::Result<IntLiteral, std::string> read_int_literal(Lexer& lex) {
  IntLiteral lit;
  lit.negative = bump_if(lex, '-');
  const Token* t = DOVRA_TRY(lex.peek());
  if (t->kind != TokenKind::Int) return expected("an integer", *t);
  lit.magnitude = t->magnitude;
  lit.overflow = t->overflow;
  lit.text = std::string(t->text);
  lex.bump();
  return lit;
}

support::Err<std::string> out_of_range(std::string_view what, const IntLiteral& lit) {
  return err(fmt::format("expected value to be {}, but the value {} is out of range", what, lit.shown()));
}

support::Result<int64_t, std::string> read_signed(Lexer& lex, int64_t min, int64_t max, std::string_view what) {
  IntLiteral lit = DOVRA_TRY(read_int_literal(lex));
  if (lit.overflow) return out_of_range(what, lit);
  if (lit.negative) {
    uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;  // |min| without overflow
    if (lit.magnitude > limit) return out_of_range(what, lit);
    return lit.magnitude == limit ? min : -static_cast<int64_t>(lit.magnitude);
  }
  if (lit.magnitude > static_cast<uint64_t>(max)) return out_of_range(what, lit);
  return static_cast<int64_t>(lit.magnitude);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal literal's value, correctly rounded to F. Out of F's range, the
// value saturates to infinity or flushes to zero, as protobuf's reader does.
template <class F>
F decimal_value(std::string_view text) {
  if (!text.empty() && (text.back() == 'f' || text.back() == 'F')) text.remove_suffix(1);
  F v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    size_t e = text.find_first_of("eE");
    bool tiny = e != std::string_view::npos ? text.substr(e + 1).starts_with('-')
                                            : text.starts_with("0.") || text.starts_with('.');
    return tiny ? F(0) : std::numeric_limits<F>::infinity();
  }
  return v;
}

template <class F>
support::Result<F, std::string> read_floating(Lexer& lex) {
  bool negative = bump_if(lex, '-');
  const Token* t = DOVRA_TRY(lex.peek());
  F v{};
  if (t->kind == TokenKind::Float || (t->kind == TokenKind::Int && t->decimal)) {
    v = decimal_value<F>(t->text);
  } else if (t->kind == TokenKind::Int) {
    // Hex or octal: the magnitude, or (beyond 64 bits) its digits again.
    if (!t->overflow) {
      v = static_cast<F>(t->magnitude);
    } else {
      bool hex = t->text.size() > 1 && (t->text[1] == 'x' || t->text[1] == 'X');
      double acc = 0;
      for (char c : t->text.substr(hex ? 2 : 1)) {
        int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        acc = acc * (hex ? 16 : 8) + d;
      }
      v = static_cast<F>(acc);
    }
  } else if (t->kind == TokenKind::Ident &&
             (equals_ignoring_case(t->text, "inf") || equals_ignoring_case(t->text, "infinity"))) {
    v = std::numeric_limits<F>::infinity();
  } else if (t->kind == TokenKind::Ident && equals_ignoring_case(t->text, "nan")) {
    v = std::numeric_limits<F>::quiet_NaN();
  } else {
    return expected("a number", *t);
  }
  lex.bump();
  return negative ? -v : v;
}

}  // namespace

support::Err<std::string> expected(std::string_view what, const Token& found) {
  if (found.kind == TokenKind::End) return err(fmt::format("expected {}, but reached end of input", what));
  return err(fmt::format("expected {}, but found '{}'", what, found.text));
}

support::Result<int32_t, std::string> read_int32(Lexer& lex) {
  int64_t v = DOVRA_TRY(read_signed(lex, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max(), "a signed 32-bit integer"));
  return static_cast<int32_t>(v);
}

support::Result<int64_t, std::string> read_int64(Lexer& lex) {
  return read_signed(lex, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                     "a signed 64-bit integer");
}

support::Result<uint64_t, std::string> read_uint64(Lexer& lex) {
  IntLiteral lit = DOVRA_TRY(read_int_literal(lex));
  if (lit.overflow || (lit.negative && lit.magnitude != 0)) return out_of_range("an unsigned 64-bit integer", lit);
  return lit.magnitude;
}

support::Result<double, std::string> read_double(Lexer& lex) { return read_floating<double>(lex); }

support::Result<float, std::string> read_float(Lexer& lex) { return read_floating<float>(lex); }

support::Result<std::string, std::string> read_string(Lexer& lex, bool utf8) {
  const Token* t = DOVRA_TRY(lex.peek());
  if (t->kind != TokenKind::String) return expected("a string", *t);
  std::string out;
  while (t->kind == TokenKind::String) {
    out += t->bytes;
    lex.bump();
    t = DOVRA_TRY(lex.peek());
  }
  if (utf8 && !support::is_valid_utf8(out)) return err(std::string("string is not valid utf-8"));
  return out;
}

support::Result<int32_t, std::string> read_enum(Lexer& lex, const EnumDescriptor& e) {
  const Token* t = DOVRA_TRY(lex.peek());
  if (t->kind == TokenKind::Ident) {
    const EnumValue* v = e.find(t->text);
    if (v == nullptr) return err(fmt::format("value '{}' was not found for enum '{}'", t->text, e.full_name));
    lex.bump();
    return v->number;
  }
  if (t->kind == TokenKind::Int || t->is('-')) return read_int32(lex);
  return expected("an identifier", *t);
}

}  // namespace dovra::onnx_std::text
