// The internal-fault type: what a broken invariant raises.
//
// Fallible operations return Result. A broken invariant (a dead id handed to
// a graph operation, an overflow the caller promised could not happen) is a
// bug in the caller, not an input error; it throws InternalFault, which the
// Python binding turns into RuntimeError.
#pragma once

#include <stdexcept>
#include <string>

namespace dovra::support {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] void panic(const std::string& message);

}  // namespace dovra::support

// Checks an invariant; a failure is an internal fault carrying `message`.
#define DOVRA_ASSERT(cond, message)                    \
  do {                                                 \
    if (!(cond)) ::dovra::support::panic(message);     \
  } while (0)
