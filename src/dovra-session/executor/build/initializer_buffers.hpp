// How every initializer reaches the provider: borrowed in place from the
// weight store, copied into a provider buffer, or left to the kernels or a
// lazy weight handle on devices the host cannot address.
#pragma once

#include <cstdint>

#include "dovra-session/executor/plan/plan_derivation.hpp"
#include "dovra-session/executor/state/executor.hpp"

namespace dovra::session {

struct InitializerCounts {
  uint64_t initializers = 0;
  uint64_t bytes = 0;
  uint64_t borrowed_initializers = 0;
  uint64_t copied_initializers = 0;
  uint64_t lazy_initializers = 0;
  uint64_t prepared_initializers = 0;
  uint64_t buffers = 0;
};

// The alignment a weight's bytes need to be used in place: 64 inside the
// model, the element alignment for bytes in an external data file.
uint64_t required_initializer_alignment(ir::DataType dtype, bool external);

// Records each initializer's declared type and dims, then gives it a buffer
// unless its consumers or a lazy handle serve it.
SessionResult<InitializerCounts> prepare_initializer_buffers(Executor& ex,
                                                             const LazyWeightValues& lazy = {});

}  // namespace dovra::session
