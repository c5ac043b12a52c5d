#include "dovra-support/env.hpp"

#include <cstdlib>

namespace dovra::support {

std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace dovra::support
