// Tokens of the protobuf text format.
//
// The lexer works on demand, one token of lookahead, so a lexical error is
// reported where the parser reaches it. Error texts are the parser's messages
// (they name no line or column).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dovra-support/result.hpp"

namespace dovra::onnx_std::text {

enum class TokenKind : uint8_t { End, Ident, Int, Float, String, Punct };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view text;  // as written, for messages ("found '{}'")
  // Int: the magnitude, unless it does not fit 64 bits.
  uint64_t magnitude = 0;
  bool overflow = false;
  bool decimal = true;    // Int: written in decimal (not hex or octal)
  std::string bytes;      // String: the contents with escapes resolved

  bool is(char punct) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == punct; }
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The next token without consuming it.
  support::Result<const Token*, std::string> peek();
  // Consumes the token `peek` returned.
  void bump() { has_peeked_ = false; }

 private:
  support::Result<Token, std::string> lex();
  support::Result<Token, std::string> lex_number();
  support::Result<Token, std::string> lex_string();
  support::Result<void, std::string> lex_escape(std::string& out);
  void skip_space_and_comments();

  std::string_view src_;
  size_t pos_ = 0;
  Token peeked_;
  bool has_peeked_ = false;
};

}  // namespace dovra::onnx_std::text
