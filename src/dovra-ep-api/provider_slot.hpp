// A process-wide provider created and initialised on first use.
//
// A provider whose initialize failed is never handed out: the failure is
// kept and every later caller receives it, so no user works with a provider
// that is only half set up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "dovra-ep-api/execution_provider.hpp"

namespace dovra::ep {

using ProviderFactory = std::function<std::unique_ptr<ExecutionProvider>()>;

// Builds a provider, initialises it with an empty options map while the
// caller alone owns it, then shares it; an initialize failure is returned.
EpResult<std::shared_ptr<ExecutionProvider>> initialize_and_share(
    std::unique_ptr<ExecutionProvider> provider);

class SharedProviderSlot {
 public:
  explicit SharedProviderSlot(ProviderFactory factory) : factory_(std::move(factory)) {}

  // The provider, or the failure of its one initialisation.
  EpResult<std::shared_ptr<ExecutionProvider>> get();

 private:
  ProviderFactory factory_;
  std::once_flag once_;
  std::shared_ptr<ExecutionProvider> provider_;
  std::optional<EpError> failure_;
};

}  // namespace dovra::ep
