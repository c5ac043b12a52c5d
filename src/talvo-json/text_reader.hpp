// JsonTextReader: a pull reader over JSON text.
//
// The reader hands out lexical steps (whitespace, strings, literals, numbers,
// the punctuation between elements and entries) and leaves the shape of the
// document to its caller, so a caller can read straight into its own types
// without building a tree first and report each failure where it happens.
//
// Positions follow one rule: a failure found by looking at the next byte is
// reported at that byte; a failure found after consuming a token is reported
// at the last consumed byte. Line counts from 1, column is the byte offset in
// its line counted from 1 (0 at the very start of an empty text).
//
// Nesting: every array or object that a caller enters takes one unit of a
// budget of 128; entering when one unit is left fails with "recursion limit
// exceeded", so 127 levels read. Skipping a value never touches the budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dovra-support/result.hpp"
#include "talvo-json/json_error.hpp"
#include "talvo-json/json_value.hpp"

namespace talvo::json {

// The nearest 64-bit float to a decimal numeral (an optional '-', digits
// with at most one '.', an optional exponent), already checked for its form.
// Too small a magnitude gives zero of the numeral's sign; too large gives none.
std::optional<double> decimal_to_f64(std::string_view numeral);

template <class T>
using JsonResult = dovra::support::Result<T, JsonError>;

class JsonTextReader {
 public:
  static constexpr int kEnd = -1;
  static constexpr uint8_t kNestingBudget = 128;

  explicit JsonTextReader(std::string_view text) : s_(text) {}

  // ---- bytes --------------------------------------------------------------
  size_t index() const { return i_; }
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : kEnd; }
  void eat() { ++i_; }
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : kEnd; }
  // Skips space, tab, line feed and carriage return; returns the next byte.
  int skip_whitespace();

  // ---- errors -------------------------------------------------------------
  JsonError error(std::string_view message) const;       // at the last consumed byte
  JsonError peek_error(std::string_view message) const;  // at the next byte
  // Gives an error without a position the last consumed byte's; a position
  // once set stays.
  JsonError fix_position(JsonError e) const;

  // ---- tokens -------------------------------------------------------------
  // A string whose opening quote was consumed. The text is a slice of the
  // input, or of a scratch buffer when escapes had to be decoded; it stays
  // valid until the next string is read.
  JsonResult<std::string_view> parse_str();
  JsonResult<void> ignore_str();
  // The rest of a literal whose first byte was consumed ("ull" after 'n').
  JsonResult<void> parse_ident(std::string_view rest);
  // A number starting at the next byte ('-' or a digit). Integers that fit
  // 64 bits are kept exact; anything else becomes the nearest 64-bit float.
  JsonResult<JsonNumber> parse_number();
  // Reads one value to its end and discards it, however deep, without
  // recursion and without the nesting budget.
  JsonResult<void> ignore_value();
  // Reads the value at the next byte to name it in a message ("null",
  // "integer `3`", "sequence", ...); a byte that starts no value fails with
  // "expected value".
  JsonResult<std::string> describe_next_value();

  // ---- structure ----------------------------------------------------------
  // Takes one unit of the nesting budget before the bracket at the next
  // byte is consumed; `leave` gives it back.
  JsonResult<void> enter();
  void leave() { ++budget_; }
  // The separator before the next element: true when an element follows
  // (positioned at it), false at ']'. `first` tracks the opening bracket.
  JsonResult<bool> next_element(bool& first);
  // The same before the next key: true when a key follows (its opening quote
  // is the next byte), false at '}'.
  JsonResult<bool> next_key(bool& first);
  JsonResult<void> colon();
  // The closing bracket or brace after the content was read.
  JsonResult<void> end_seq();
  JsonResult<void> end_map();
  // Nothing but whitespace may follow the document's root value.
  JsonResult<void> end();

 private:
  JsonError error_at(size_t i, std::string_view message) const;
  JsonResult<bool> separator(bool& first, int close, std::string_view eof_inside, std::string_view missing_comma);
  JsonResult<void> parse_escape(bool keep);
  JsonResult<void> parse_unicode_escape(bool keep);
  JsonResult<uint16_t> decode_hex_escape();
  JsonResult<JsonNumber> scan_number(bool convert);
  JsonResult<void> ignore_literal();

  std::string_view s_;
  size_t i_ = 0;
  std::string scratch_;
  uint8_t budget_ = kNestingBudget;
};

}  // namespace talvo::json
