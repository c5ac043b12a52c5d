#include "talvo-ort/error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace talvo::ort {

namespace {

const char* errc_name(std::errc kind) {
  switch (kind) {
    case std::errc::no_such_file_or_directory: return "NotFound";
    case std::errc::permission_denied: return "PermissionDenied";
    case std::errc::invalid_argument: return "InvalidInput";
    default: return "Other";
  }
}

}  // namespace

std::string OrtError::display() const {
  using dovra::support::overloaded;
  return std::visit(
      overloaded{
          [](const Runtime& e) { return fmt::format("ORT error: {} (code: {})", e.message, e.code); },
          [](const NullPointer&) { return std::string("Null pointer returned from ORT API"); },
          [](const ApiUnavailable& e) { return fmt::format("ORT API function unavailable: {}", e.function); },
          [](const RuntimeLibrary& e) { return e.message; },
          [](const ApiVersionMismatch& e) { return e.message; },
          [](const InvalidArgument& e) { return fmt::format("Invalid argument: {}", e.message); },
          [](const SessionCreation& e) { return fmt::format("Session creation failed: {}", e.message); },
          [](const Tokenizer& e) { return fmt::format("Tokenizer error: {}", e.message); },
          [](const Io& e) { return fmt::format("IO error: {}", e.error.message); },
          [](const ThreadAffinity& e) { return e.error.display(); },
      },
      kind);
}

std::string OrtError::debug() const {
  using dovra::support::debug_str;
  using dovra::support::overloaded;
  return std::visit(
      overloaded{
          [](const Runtime& e) {
            return fmt::format("Runtime {{ code: {}, message: {} }}", e.code, debug_str(e.message));
          },
          [](const NullPointer&) { return std::string("NullPointer"); },
          [](const ApiUnavailable& e) { return fmt::format("ApiUnavailable({})", debug_str(e.function)); },
          [](const RuntimeLibrary& e) { return fmt::format("RuntimeLibrary({})", debug_str(e.message)); },
          [](const ApiVersionMismatch& e) { return fmt::format("ApiVersionMismatch({})", debug_str(e.message)); },
          [](const InvalidArgument& e) { return fmt::format("InvalidArgument({})", debug_str(e.message)); },
          [](const SessionCreation& e) { return fmt::format("SessionCreation({})", debug_str(e.message)); },
          [](const Tokenizer& e) { return fmt::format("Tokenizer({})", debug_str(e.message)); },
          [](const Io& e) {
            return fmt::format("Io(Custom {{ kind: {}, error: {} }})", errc_name(e.error.kind),
                               debug_str(e.error.message));
          },
          [](const ThreadAffinity& e) { return fmt::format("ThreadAffinity({})", e.error.debug()); },
      },
      kind);
}

}  // namespace talvo::ort
