#include "dovra-ep-cpu/shared_providers.hpp"

#include "dovra-ep-api/provider_slot.hpp"
#include "dovra-ep-cpu/cpu_provider.hpp"

namespace dovra::ep_cpu {

ep::EpResult<std::shared_ptr<ep::ExecutionProvider>> shared_cpu_provider() {
  static ep::SharedProviderSlot slot([] { return cpu_provider_new(); });
  return slot.get();
}

ep::EpResult<std::shared_ptr<ep::ExecutionProvider>> create_cpu_provider() {
  return ep::initialize_and_share(cpu_provider_new());
}

}  // namespace dovra::ep_cpu
