#include "onnx-std/text_lexer.hpp"

#include "dovra-support/ascii.hpp"
#include "dovra-support/utf8.hpp"

namespace dovra::onnx_std::text {
namespace {

using support::err;
using support::ok;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_letter(c) || is_digit(c); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

using support::append_utf8;
using support::ascii_hex_value;

constexpr std::string_view kPunctuation = "{}[]<>:;,./-";

}  // namespace

support::Result<const Token*, std::string> Lexer::peek() {
  if (!has_peeked_) {
    peeked_ = DOVRA_TRY(lex());
    has_peeked_ = true;
  }
  return &peeked_;
}

void Lexer::skip_space_and_comments() {
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
    } else {
      return;
    }
  }
}

support::Result<Token, std::string> Lexer::lex() {
  skip_space_and_comments();
  Token t;
  if (pos_ == src_.size()) return t;
  char c = src_[pos_];
  if (is_letter(c)) {
    size_t start = pos_;
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
    t.kind = TokenKind::Ident;
    t.text = src_.substr(start, pos_ - start);
    return t;
  }
  if (is_digit(c) || (c == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1]))) return lex_number();
  if (c == '"' || c == '\'') return lex_string();
  if (kPunctuation.find(c) != std::string_view::npos) {
    t.kind = TokenKind::Punct;
    t.text = src_.substr(pos_++, 1);
    return t;
  }
  return err(std::string("invalid token"));
}

support::Result<Token, std::string> Lexer::lex_number() {
  Token t;
  size_t start = pos_;
  auto at = [&](size_t i) { return i < src_.size() ? src_[i] : '\0'; };
  auto accumulate = [&](uint64_t base, int digit) {
    if (t.magnitude > (UINT64_MAX - digit) / base) t.overflow = true;
    t.magnitude = t.magnitude * base + digit;
  };
  t.kind = TokenKind::Int;
  if (at(pos_) == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X')) {
    pos_ += 2;
    if (ascii_hex_value(at(pos_)) < 0) return err(std::string("invalid token"));
    t.decimal = false;
    while (ascii_hex_value(at(pos_)) >= 0) accumulate(16, ascii_hex_value(src_[pos_++]));
  } else if (at(pos_) == '0' && is_digit(at(pos_ + 1))) {
    t.decimal = false;
    while (is_octal(at(pos_))) accumulate(8, src_[pos_++] - '0');
    if (is_digit(at(pos_))) return err(std::string("invalid token"));  // 8 or 9 in an octal literal
  } else {
    while (is_digit(at(pos_))) accumulate(10, src_[pos_++] - '0');
    if (at(pos_) == '.') {
      t.kind = TokenKind::Float;
      ++pos_;
      while (is_digit(at(pos_))) ++pos_;
    }
    if ((at(pos_) == 'e' || at(pos_) == 'E') &&
        (is_digit(at(pos_ + 1)) || ((at(pos_ + 1) == '+' || at(pos_ + 1) == '-') && is_digit(at(pos_ + 2))))) {
      t.kind = TokenKind::Float;
      pos_ += 2;
      while (is_digit(at(pos_))) ++pos_;
    }
    if ((at(pos_) == 'f' || at(pos_) == 'F') && !is_ident_char(at(pos_ + 1))) {
      t.kind = TokenKind::Float;  // "1f" and "1.5f": the suffix marks a float
      ++pos_;
    }
  }
  if (is_ident_char(at(pos_))) {
    return err(std::string("whitespace is required between an integer literal and an identifier"));
  }
  t.text = src_.substr(start, pos_ - start);
  return t;
}

support::Result<Token, std::string> Lexer::lex_string() {
  Token t;
  t.kind = TokenKind::String;
  size_t start = pos_;
  char quote = src_[pos_++];
  for (;;) {
    if (pos_ == src_.size()) return err(std::string("invalid token"));  // never closed
    char c = src_[pos_];
    if (c == quote) {
      ++pos_;
      break;
    }
    if (c == '\n' || c == '\0') return err(std::string("invalid string character"));
    if (c == '\\') {
      ++pos_;
      DOVRA_TRY(lex_escape(t.bytes));
      continue;
    }
    t.bytes += c;
    ++pos_;
  }
  t.text = src_.substr(start, pos_ - start);
  return t;
}

// Resolves one escape; `pos_` is just past the backslash.
support::Result<void, std::string> Lexer::lex_escape(std::string& out) {
  auto bad = [] { return err(std::string("invalid string escape")); };
  if (pos_ == src_.size()) return err(std::string("invalid token"));
  char c = src_[pos_++];
  switch (c) {
    case 'a': out += '\a'; return ok;
    case 'b': out += '\b'; return ok;
    case 'f': out += '\f'; return ok;
    case 'n': out += '\n'; return ok;
    case 'r': out += '\r'; return ok;
    case 't': out += '\t'; return ok;
    case 'v': out += '\v'; return ok;
    case '\\': case '\'': case '"': case '?': out += c; return ok;
    default: break;
  }
  if (is_octal(c)) {
    uint32_t v = static_cast<uint32_t>(c - '0');
    for (int i = 0; i < 2 && pos_ < src_.size() && is_octal(src_[pos_]); ++i) v = v * 8 + (src_[pos_++] - '0');
    if (v > 0xff) return bad();
    out += static_cast<char>(v);
    return ok;
  }
  if (c == 'x' || c == 'X') {
    int digits = 0;
    uint32_t v = 0;
    while (digits < 2 && pos_ < src_.size() && ascii_hex_value(src_[pos_]) >= 0) {
      v = v * 16 + static_cast<uint32_t>(ascii_hex_value(src_[pos_++]));
      ++digits;
    }
    if (digits == 0) return bad();
    out += static_cast<char>(v);
    return ok;
  }
  if (c == 'u' || c == 'U') {
    auto read_hex = [&](int n, uint32_t& v) {
      if (src_.size() - pos_ < static_cast<size_t>(n)) return false;
      v = 0;
      for (int i = 0; i < n; ++i) {
        int h = ascii_hex_value(src_[pos_ + i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      pos_ += n;
      return true;
    };
    uint32_t cp = 0;
    if (!read_hex(c == 'u' ? 4 : 8, cp)) return bad();
    if (cp >= 0xd800 && cp <= 0xdbff) {
      // A high surrogate must be followed by an escaped low one; the pair is
      // one code point.
      uint32_t low = 0;
      if (src_.substr(pos_, 2) != "\\u") return bad();
      pos_ += 2;
      if (!read_hex(4, low) || low < 0xdc00 || low > 0xdfff) return bad();
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    } else if ((cp >= 0xdc00 && cp <= 0xdfff) || cp > 0x10ffff) {
      return bad();
    }
    append_utf8(out, cp);
    return ok;
  }
  return bad();
}

}  // namespace dovra::onnx_std::text
