// The options a session builder accepts: exact keys, values checked when
// the builder builds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "dovra-session/session_error.hpp"

namespace dovra::session {

enum class OptimizationLevel : uint8_t { None, Basic, All };

// Kept with the session; nothing in the runtime acts on them yet.
struct EpContextSettings {
  std::optional<std::string> file_path;  // as given, untrimmed
  bool enable = false;
  bool embed_mode = true;
  friend bool operator==(const EpContextSettings&, const EpContextSettings&) = default;
};

// The options a builder accepts, parsed.
struct SessionOptions {
  OptimizationLevel optimization = OptimizationLevel::None;
  EpContextSettings ep_context;
};

// Parses the option map; the first failing entry decides the error.
SessionResult<SessionOptions> parse_session_options(const std::map<std::string, std::string>& options);

}  // namespace dovra::session
