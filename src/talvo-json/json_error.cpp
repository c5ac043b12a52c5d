#include "talvo-json/json_error.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace talvo::json {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", dovra::support::debug_str(message), line, column);
}

}  // namespace talvo::json
