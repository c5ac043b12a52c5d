#include "dovra-session/cpu_host.hpp"

#include "dovra-ep-cpu/cpu_ep.hpp"

namespace dovra::session {

SessionResult<std::shared_ptr<ep::ExecutionProvider>> global_cpu_provider() {
  auto provider = ep_cpu::shared_cpu_provider();
  if (!provider) return support::err(SessionError(std::move(provider).error()));
  return std::move(provider).value();
}

}  // namespace dovra::session
