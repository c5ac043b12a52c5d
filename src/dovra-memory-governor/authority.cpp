#include "dovra-memory-governor/authority.hpp"

#include "dovra-support/text.hpp"

namespace dovra::memory {

void debug_write(std::string& out, const MemoryAuthorityId& id) {
  support::DebugStruct(out, "MemoryAuthorityId")
      .field("device", id.device)
      .field("serial", id.serial)
      .finish();
}

std::string MemoryAuthorityId::debug() const { return support::debug_string(*this); }

}  // namespace dovra::memory
