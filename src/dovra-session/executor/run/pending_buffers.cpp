#include "dovra-session/executor/run/pending_buffers.hpp"

namespace dovra::session {

SessionResult<void> return_pending_buffers(Executor& ex) {
  std::vector<PendingRelease>& pending = ex.buffers.pending_releases;
  while (!pending.empty()) {
    ir::ValueId value = pending.back().value;
    ep::DeviceBuffer* held = ex.buffers.values.buffers.get(value);
    // Borrowed memory is the caller's, not the value's own.
    if (held == nullptr || held->data() == nullptr || held->ownership() == ep::BufferOwnership::Borrowed) {
      ex.buffers.values.buffers.insert_or_assign(value, std::move(pending.back().buffer));
      // Without dims the next sizing gives the value a buffer of its own.
      if (pending.back().dims) ex.buffers.values.shapes.insert_or_assign(value, std::move(*pending.back().dims));
      else ex.buffers.values.shapes.erase(value);
      pending.pop_back();
      continue;
    }
    // The value was given memory since: the pending buffer is surplus.
    auto released = ex.identity.provider->deallocate(std::move(pending.back().buffer));
    pending.pop_back();
    if (!released) return support::err(SessionError::Ep{std::move(released).error()});
  }
  return support::ok;
}

void reset_run_tables(Executor& ex) {
  ex.buffers.values.views.clear();
  ex.buffers.values.view_sources.clear();
}

}  // namespace dovra::session
