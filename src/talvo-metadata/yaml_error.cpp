#include "talvo-metadata/yaml_error.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace talvo::metadata {
namespace {

std::string mark_text(const YamlMark& m) {
  if (m.at_start()) return fmt::format("position {}", m.index);
  return fmt::format("line {} column {}", m.line + 1, m.column + 1);
}

std::string syntax_text(const YamlError& e) {
  std::string out = e.message;
  const YamlMark problem = e.mark.value_or(YamlMark{});
  if (!problem.at_start()) {
    out += " at " + mark_text(problem);
  } else if (e.problem_offset != 0) {
    out += fmt::format(" at position {}", e.problem_offset);
  }
  if (e.context) {
    out += ", " + *e.context;
    if (!e.context_mark.at_start() &&
        (e.context_mark.line != problem.line || e.context_mark.column != problem.column))
      out += " at " + mark_text(e.context_mark);
  }
  return out;
}

std::string_view fixed_text(YamlError::Kind kind) {
  switch (kind) {
    case YamlError::Kind::EndOfStream: return "EOF while parsing a value";
    case YamlError::Kind::MoreThanOneDocument:
      return "deserializing from YAML containing more than one document is not supported";
    case YamlError::Kind::RecursionLimitExceeded: return "recursion limit exceeded";
    case YamlError::Kind::RepetitionLimitExceeded: return "repetition limit exceeded";
    case YamlError::Kind::UnknownAnchor: return "unknown anchor";
    case YamlError::Kind::Syntax:
    case YamlError::Kind::Message: break;
  }
  return {};
}

}  // namespace

std::string YamlError::display() const {
  if (kind == Kind::Syntax) return syntax_text(*this);
  std::string out;
  if (kind == Kind::Message) {
    if (mark && path != ".") out += path + ": ";
    out += message;
  } else {
    out += fixed_text(kind);
  }
  if (mark && !mark->at_start()) out += " at " + mark_text(*mark);
  return out;
}

std::string YamlError::debug() const {
  return fmt::format("YamlError({})", dovra::support::debug_str(display()));
}

}  // namespace talvo::metadata
