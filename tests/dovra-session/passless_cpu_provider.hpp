// The CPU provider with an empty graph-pass list: the unfused reference that
// session tests compare the real provider's rewritten graphs against.
#pragma once

#include <memory>

#include "dovra-session/forwarding_cpu_provider.hpp"

namespace dovra::session::testing {

class PasslessCpuProvider final : public ForwardingCpuProvider {
 public:
  std::vector<std::shared_ptr<optimizer::GraphPass>> graph_passes() const override {
    return {};
  }
};

}  // namespace dovra::session::testing
