#include "talvo-json/text_reader.hpp"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dovra-support/ascii.hpp"
#include "dovra-support/utf8.hpp"
#include "talvo-json/text_forms.hpp"

namespace talvo::json {

using dovra::support::err;
using dovra::support::ok;
namespace msg = messages;

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The first '"', '\\' or control byte at or after `i`, or `n`. Sets
// `non_ascii` when a byte above 0x7f was passed over.
size_t find_string_special(const char* p, size_t i, size_t n, bool& non_ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
      non_ascii |= (high & ((1u << at) - 1)) != 0;
      return i + at;
    }
    non_ascii |= high != 0;
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    non_ascii |= c >= 0x80;
  }
  return n;
}

// Whether a number that std::from_chars found out of range is too large
// (rather than too small): its decimal magnitude is estimated from the digits
// before the point, the zeros after it and the exponent.
bool magnitude_overflows(std::string_view lexeme) {
  if (!lexeme.empty() && lexeme.front() == '-') lexeme.remove_prefix(1);
  long long magnitude = 0;
  size_t i = 0;
  while (i < lexeme.size() && lexeme[i] == '0') ++i;
  long long int_digits = 0;
  while (i < lexeme.size() && is_digit(lexeme[i])) ++int_digits, ++i;
  if (int_digits > 0) {
    magnitude = int_digits - 1;
    while (i < lexeme.size() && lexeme[i] != 'e' && lexeme[i] != 'E') ++i;
  } else if (i < lexeme.size() && lexeme[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < lexeme.size() && lexeme[i] == '0') ++zeros, ++i;
    magnitude = -zeros - 1;
    while (i < lexeme.size() && lexeme[i] != 'e' && lexeme[i] != 'E') ++i;
  }
  if (i < lexeme.size()) {
    ++i;
    bool negative = false;
    if (lexeme[i] == '+' || lexeme[i] == '-') negative = lexeme[i++] == '-';
    long long e = 0;
    for (; i < lexeme.size(); ++i) e = std::min<long long>(e * 10 + (lexeme[i] - '0'), 1'000'000'000);
    magnitude += negative ? -e : e;
  }
  return magnitude > 0;
}

}  // namespace

std::optional<double> decimal_to_f64(std::string_view numeral) {
  double value = 0;
  const auto res = std::from_chars(numeral.data(), numeral.data() + numeral.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(numeral)) return std::nullopt;
    value = !numeral.empty() && numeral.front() == '-' ? -0.0 : 0.0;
  }
  return value;
}

int JsonTextReader::skip_whitespace() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return kEnd;
}

// ---- errors ------------------------------------------------------------------

JsonError JsonTextReader::error_at(size_t i, std::string_view message) const {
  uint64_t line = 1;
  size_t line_start = 0;
  for (const char* p = s_.data(); (p = static_cast<const char*>(std::memchr(p, '\n', s_.data() + i - p))) != nullptr;) {
    ++line;
    ++p;
    line_start = static_cast<size_t>(p - s_.data());
  }
  return JsonError{std::string(message), line, i - line_start};
}

JsonError JsonTextReader::error(std::string_view message) const { return error_at(i_, message); }

JsonError JsonTextReader::peek_error(std::string_view message) const {
  return error_at(std::min(s_.size(), i_ + 1), message);
}

JsonError JsonTextReader::fix_position(JsonError e) const {
  if (e.line != 0) return e;
  JsonError placed = error(e.message);
  return placed;
}

// ---- strings -------------------------------------------------------------------

JsonResult<std::string_view> JsonTextReader::parse_str() {
  scratch_.clear();
  bool copied = false;
  bool non_ascii = false;
  size_t start = i_;
  for (;;) {
    const size_t j = find_string_special(s_.data(), i_, s_.size(), non_ascii);
    if (j == s_.size()) {
      i_ = j;
      return err(error(msg::kEofWhileParsingString));
    }
    const char c = s_[j];
    if (c == '"') {
      std::string_view text;
      if (copied) {
        scratch_.append(s_.data() + start, j - start);
        text = scratch_;
      } else {
        text = s_.substr(start, j - start);
      }
      i_ = j + 1;
      // Escapes always decode to whole characters, so checking the joined
      // text checks the raw pieces between them.
      if (non_ascii && !dovra::support::is_valid_utf8(text)) return err(error(msg::kInvalidUnicodeCodePoint));
      return text;
    }
    if (c == '\\') {
      scratch_.append(s_.data() + start, j - start);
      copied = true;
      i_ = j + 1;
      if (auto r = parse_escape(true); !r) return err(std::move(r).error());
      start = i_;
      continue;
    }
    i_ = j + 1;
    return err(error(msg::kControlCharacter));
  }
}

JsonResult<void> JsonTextReader::ignore_str() {
  bool non_ascii = false;
  for (;;) {
    const size_t j = find_string_special(s_.data(), i_, s_.size(), non_ascii);
    if (j == s_.size()) {
      i_ = j;
      return err(error(msg::kEofWhileParsingString));
    }
    i_ = j + 1;
    if (s_[j] == '"') return ok;
    if (s_[j] != '\\') return err(error(msg::kControlCharacter));
    DOVRA_TRY(parse_escape(false));
  }
}

JsonResult<void> JsonTextReader::parse_escape(bool keep) {
  const int c = next();
  char plain = 0;
  switch (c) {
    case kEnd: return err(error(msg::kEofWhileParsingString));
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return parse_unicode_escape(keep);
    default: return err(error(msg::kInvalidEscape));
  }
  if (keep) scratch_ += plain;
  return ok;
}

JsonResult<uint16_t> JsonTextReader::decode_hex_escape() {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return err(error(msg::kEofWhileParsingString));
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int h = dovra::support::ascii_hex_value(s_[i_ + k]);
    valid &= h >= 0;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!valid) return err(error(msg::kInvalidEscape));
  return static_cast<uint16_t>(value);
}

// After "\u": one code point, or a surrogate pair written as two escapes.
JsonResult<void> JsonTextReader::parse_unicode_escape(bool keep) {
  const uint16_t n1 = DOVRA_TRY(decode_hex_escape());
  if (n1 >= 0xdc00 && n1 <= 0xdfff) return err(error(msg::kLoneLeadingSurrogate));
  if (n1 < 0xd800 || n1 > 0xdbff) {
    if (keep) dovra::support::append_utf8(scratch_, n1);
    return ok;
  }
  for (char expected : {'\\', 'u'}) {
    const int c = peek();
    if (c == kEnd) return err(error(msg::kEofWhileParsingString));
    eat();
    if (c != expected) return err(error(msg::kUnexpectedEndOfHexEscape));
  }
  const uint16_t n2 = DOVRA_TRY(decode_hex_escape());
  if (n2 < 0xdc00 || n2 > 0xdfff) return err(error(msg::kLoneLeadingSurrogate));
  const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(n1 - 0xd800) << 10) | (n2 - 0xdc00));
  if (keep) dovra::support::append_utf8(scratch_, cp);
  return ok;
}

// ---- literals and numbers ----------------------------------------------------------

JsonResult<void> JsonTextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c == kEnd) return err(error(msg::kEofWhileParsingValue));
    if (c != static_cast<unsigned char>(expected)) return err(error(msg::kExpectedSomeIdent));
  }
  return ok;
}

JsonResult<JsonNumber> JsonTextReader::parse_number() { return scan_number(true); }

JsonResult<JsonNumber> JsonTextReader::scan_number(bool convert) {
  const size_t start = i_;
  const bool negative = peek() == '-';
  if (negative) eat();
  int c = next();
  if (c == kEnd) return err(error(msg::kEofWhileParsingValue));
  uint64_t magnitude = 0;
  bool is_float = false;
  if (c == '0') {
    // A single leading zero only.
    if (is_digit(peek())) return err(peek_error(msg::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    magnitude = static_cast<uint64_t>(c - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<uint64_t>(next() - '0');
      if (magnitude > (UINT64_MAX - d) / 10) is_float = true;  // past 64 bits: read as a float
      magnitude = magnitude * 10 + d;
    }
  } else {
    return err(error(msg::kInvalidNumber));
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek()))
      return err(peek_error(peek() == kEnd ? msg::kEofWhileParsingValue : msg::kInvalidNumber));
    while (is_digit(peek())) eat();
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    c = next();
    if (c == kEnd) return err(error(msg::kEofWhileParsingValue));
    if (!is_digit(c)) return err(error(msg::kInvalidNumber));
    while (is_digit(peek())) eat();
    is_float = true;
  }
  if (!convert) return JsonNumber{};
  if (!is_float) {
    if (!negative) return JsonNumber::from_u64(magnitude);
    if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1)
      return JsonNumber::from_i64(static_cast<int64_t>(0 - magnitude));
  }
  const std::optional<double> value = decimal_to_f64(s_.substr(start, i_ - start));
  if (!value) return err(error(msg::kNumberOutOfRange));
  return JsonNumber::from_f64(*value);
}

JsonResult<void> JsonTextReader::ignore_literal() {
  switch (next()) {
    case 'n': return parse_ident("ull");
    case 't': return parse_ident("rue");
    default: return parse_ident("alse");
  }
}

// Skips one value with an explicit stack of the open brackets.
JsonResult<void> JsonTextReader::ignore_value() {
  std::string open;  // '[' or '{' per enclosing level
  for (;;) {
    // A value.
    const int c = skip_whitespace();
    bool opened = false;
    switch (c) {
      case kEnd: return err(peek_error(msg::kEofWhileParsingValue));
      case 'n': case 't': case 'f': DOVRA_TRY(ignore_literal()); break;
      case '"': eat(); DOVRA_TRY(ignore_str()); break;
      case '[': case '{': eat(); open += static_cast<char>(c); opened = true; break;
      default:
        if (c != '-' && !is_digit(c)) return err(peek_error(msg::kExpectedSomeValue));
        DOVRA_TRY(scan_number(false));
        break;
    }
    // What follows it: close finished levels, then a comma or an empty level.
    bool need_value = false;
    bool after_value = !opened;
    while (!open.empty() && !need_value) {
      const char frame = open.back();
      const int d = skip_whitespace();
      const char close = frame == '[' ? ']' : '}';
      if (d == close) {
        eat();
        open.pop_back();
        after_value = true;
        continue;
      }
      if (d == kEnd)
        return err(peek_error(frame == '[' ? msg::kEofWhileParsingList : msg::kEofWhileParsingObject));
      if (after_value) {
        if (d != ',')
          return err(peek_error(frame == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd));
        eat();
      }
      need_value = true;
    }
    if (open.empty()) return ok;
    if (open.back() == '{') {
      const int k = skip_whitespace();
      if (k == kEnd) return err(peek_error(msg::kEofWhileParsingObject));
      if (k != '"') return err(peek_error(msg::kKeyMustBeAString));
      eat();
      DOVRA_TRY(ignore_str());
      DOVRA_TRY(colon());
    }
  }
}

JsonResult<std::string> JsonTextReader::describe_next_value() {
  switch (peek()) {
    case 'n': eat(); DOVRA_TRY(parse_ident("ull")); return std::string("null");
    case 't': eat(); DOVRA_TRY(parse_ident("rue")); return std::string("boolean `true`");
    case 'f': eat(); DOVRA_TRY(parse_ident("alse")); return std::string("boolean `false`");
    case '"': {
      eat();
      std::string_view s = DOVRA_TRY(parse_str());
      return describe_string(s);
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default:
      if (peek() == '-' || is_digit(peek())) return describe_number(DOVRA_TRY(parse_number()));
      return err(peek_error(msg::kExpectedSomeValue));
  }
}

// ---- structure ------------------------------------------------------------------

JsonResult<void> JsonTextReader::enter() {
  if (budget_ <= 1) return err(peek_error(msg::kRecursionLimitExceeded));
  --budget_;
  return ok;
}

// The separator before the next element or entry of a container that
// `close` ends: true when one follows (at the next byte), false at `close`.
JsonResult<bool> JsonTextReader::separator(bool& first, int close, std::string_view eof_inside,
                                           std::string_view missing_comma) {
  int c = skip_whitespace();
  if (c == close) return false;
  if (c == kEnd) return err(peek_error(eof_inside));
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return err(peek_error(missing_comma));
  eat();
  c = skip_whitespace();
  if (c == close) return err(peek_error(msg::kTrailingComma));
  if (c == kEnd) return err(peek_error(msg::kEofWhileParsingValue));
  return true;
}

JsonResult<bool> JsonTextReader::next_element(bool& first) {
  return separator(first, ']', msg::kEofWhileParsingList, msg::kExpectedListCommaOrEnd);
}

JsonResult<bool> JsonTextReader::next_key(bool& first) {
  if (!DOVRA_TRY(separator(first, '}', msg::kEofWhileParsingObject, msg::kExpectedObjectCommaOrEnd))) return false;
  if (peek() != '"') return err(peek_error(msg::kKeyMustBeAString));
  return true;
}

JsonResult<void> JsonTextReader::colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return ok;
  }
  return err(peek_error(c == kEnd ? msg::kEofWhileParsingObject : msg::kExpectedColon));
}

JsonResult<void> JsonTextReader::end_seq() {
  const int c = skip_whitespace();
  if (c == ']') {
    eat();
    return ok;
  }
  if (c == ',') {
    eat();
    return err(peek_error(skip_whitespace() == ']' ? msg::kTrailingComma : msg::kTrailingCharacters));
  }
  return err(peek_error(c == kEnd ? msg::kEofWhileParsingList : msg::kTrailingCharacters));
}

JsonResult<void> JsonTextReader::end_map() {
  const int c = skip_whitespace();
  if (c == '}') {
    eat();
    return ok;
  }
  if (c == ',') return err(peek_error(msg::kTrailingComma));
  return err(peek_error(c == kEnd ? msg::kEofWhileParsingObject : msg::kTrailingCharacters));
}

JsonResult<void> JsonTextReader::end() {
  if (skip_whitespace() != kEnd) return err(peek_error(msg::kTrailingCharacters));
  return ok;
}

}  // namespace talvo::json
