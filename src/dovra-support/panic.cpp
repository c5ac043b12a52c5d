#include "dovra-support/panic.hpp"

namespace dovra::support {

void panic(const std::string& message) { throw InternalFault(message); }

}  // namespace dovra::support
