#include "talvo-metadata/read_error.hpp"

#include <fmt/format.h>

#include "dovra-support/text.hpp"

namespace talvo::metadata {

std::string ReadError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, cause);
}

std::string ReadError::debug() const {
  return std::visit([](const auto& e) { return e.debug(); }, cause);
}

std::string TrackedReadError::display() const {
  if (is_only_opaque(path)) return cause.display();
  return key_path_text(path) + ": " + cause.display();
}

std::string TrackedReadError::debug() const {
  return fmt::format("TrackedReadError {{ path: {}, cause: {} }}", dovra::support::debug_str(key_path_text(path)),
                     cause.debug());
}

}  // namespace talvo::metadata
