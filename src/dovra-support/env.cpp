#include "dovra-support/env.hpp"

#include <cstdlib>

namespace dovra::support {

namespace {

std::mutex& env_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::string> read_env(const char* name) {
  std::lock_guard guard(env_lock());
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void write_env(const char* name, const std::optional<std::string>& value) {
  std::lock_guard guard(env_lock());
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace dovra::support
