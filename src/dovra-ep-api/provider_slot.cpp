#include "dovra-ep-api/provider_slot.hpp"

namespace dovra::ep {

EpResult<std::shared_ptr<ExecutionProvider>> initialize_and_share(
    std::unique_ptr<ExecutionProvider> provider) {
  DOVRA_TRY(provider->initialize(ProviderOptions{}));
  return std::shared_ptr<ExecutionProvider>(std::move(provider));
}

EpResult<std::shared_ptr<ExecutionProvider>> SharedProviderSlot::get() {
  std::call_once(once_, [this] {
    auto shared = initialize_and_share(factory_());
    if (shared)
      provider_ = std::move(shared).value();
    else
      failure_ = std::move(shared).error();
  });
  if (failure_) return support::err(*failure_);
  return provider_;
}

}  // namespace dovra::ep
