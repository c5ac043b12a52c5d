// The weight prefetches an executor's provider has started, each with the
// step that asked for it. Kept behind its own mutex: a provider may finish a
// prefetch on another thread while the run goes on.
#pragma once

#include <memory>
#include <unordered_map>

#include "dovra-ir/ids.hpp"
#include "dovra-support/poison_mutex.hpp"

namespace dovra::session {

using PrefetchMap = std::unordered_map<ir::ValueId, size_t>;

struct PendingPrefetches {
  // Boxed so the executor stays movable.
  std::unique_ptr<support::PoisonMutex<PrefetchMap>> started = std::make_unique<support::PoisonMutex<PrefetchMap>>();
};

}  // namespace dovra::session
