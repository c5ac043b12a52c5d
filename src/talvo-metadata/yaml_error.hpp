// The YAML reader's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::metadata {

// A place in the YAML text; line and column count from 0 here and print from 1.
struct YamlMark {
  uint64_t index = 0;
  uint64_t line = 0;
  uint64_t column = 0;

  bool at_start() const { return line == 0 && column == 0; }
  friend bool operator==(const YamlMark&, const YamlMark&) = default;
};

struct YamlError {
  enum class Kind : uint8_t {
    Syntax,                // the parser's problem and context texts
    Message,               // a reader's message, placed at a node
    EndOfStream,           // "EOF while parsing a value"
    MoreThanOneDocument,
    RecursionLimitExceeded,
    RepetitionLimitExceeded,
    UnknownAnchor,
  };

  Kind kind = Kind::Message;
  // Message: its text. Syntax: the problem text.
  std::string message;
  // Message: the node's mark once the error is placed. Syntax: the problem's
  // mark. RecursionLimitExceeded, UnknownAnchor: where it happened.
  std::optional<YamlMark> mark;
  // Message: the YAML path text of the node ("." for the root).
  std::string path;
  // Syntax only: the byte offset of a decoding problem, and the context.
  uint64_t problem_offset = 0;
  std::optional<std::string> context;
  YamlMark context_mark;

  static YamlError of_kind(Kind kind, std::optional<YamlMark> mark = std::nullopt) {
    YamlError e;
    e.kind = kind;
    e.mark = mark;
    return e;
  }
  static YamlError message_error(std::string text) {
    YamlError e;
    e.message = std::move(text);
    return e;
  }

  std::string display() const;
  std::string debug() const;
};

}  // namespace talvo::metadata
