// Environment switches.
//
// Most switches are read once per process and cached; `EnvSwitch` does that
// lazily and thread-safely. `read_env` reads the current value each time, for
// the few switches that are consulted afresh.
//
// Every read and write goes through one process-wide lock: glibc's getenv is
// not safe against a concurrent setenv, and switches read on every call race
// with whoever edits the environment (tests, an embedding program).
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace dovra::support {

// The variable's current value; empty when it is unset.
std::optional<std::string> read_env(const char* name);

// Sets (or, with no value, removes) a variable under the same lock.
void write_env(const char* name, const std::optional<std::string>& value);

class EnvSwitch {
 public:
  explicit constexpr EnvSwitch(const char* name) : name_(name) {}
  const char* name() const { return name_; }
  // The value the variable had when this switch was first asked.
  const std::optional<std::string>& get() const {
    std::call_once(once_, [this] { value_ = read_env(name_); });
    return value_;
  }

 private:
  const char* name_;
  mutable std::once_flag once_;
  mutable std::optional<std::string> value_;
};

}  // namespace dovra::support
