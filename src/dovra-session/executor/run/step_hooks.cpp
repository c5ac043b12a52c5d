#include "dovra-session/executor/run/step_hooks.hpp"

#include <algorithm>

namespace dovra::session {

SessionResult<void> prefetch_step_weights(Executor& ex, size_t step) {
  const uint64_t lookahead = ex.switches.prefetch_lookahead;
  if (lookahead == 0) return support::ok;
  const size_t steps = ex.plan.steps.size();
  if (step >= steps || lookahead >= steps - step) return support::ok;
  const size_t target = step + lookahead;
  const std::vector<ir::ValueId>& current = ex.plan.steps[step].weight_handle_inputs;
  for (ir::ValueId value : ex.plan.steps[target].weight_handle_inputs) {
    // This step's own weights are being read already.
    if (std::find(current.begin(), current.end(), value) != current.end()) continue;
    auto handle = ex.buffers.lazy_weights.handles.find(value);
    if (handle == ex.buffers.lazy_weights.handles.end()) continue;
    const LazyWeightHandle& h = handle->second;
    ep::WeightPrefetch weight{value, h.dims, h.dtype, static_cast<uint8_t>(h.consumer_kind), ex.identity.id};
    bool started = DOVRA_TRY(ex.identity.provider->prefetch_weight(ex.identity.artifacts, weight));
    if (!started) continue;
    auto guard = ex.run.prefetches.started->lock_ignoring_poison();
    guard->insert_or_assign(value, step);
  }
  return support::ok;
}

namespace {

// Values this run must not free after their last reader.
bool kept_after_last_use(const Executor& ex, ir::ValueId value, const RunBindings& bindings) {
  if (bindings.input(value) != nullptr || bindings.output(value) != nullptr) return true;
  const ValueTables& tables = ex.buffers.values;
  // A view reads its source's buffer after the source's last reader.
  if (tables.views.contains(value) || tables.view_sources.contains(value)) return true;
  if (tables.tensors.contains(value)) return true;
  // An If that the branch memo lets the next run skip leaves its outputs
  // where they are, so they must still be there.
  if (ex.control_flow.memo_outputs.contains(value)) return true;
  // Sequence allocations are shared with the sequences' elements.
  return ex.plan.sequence_values.contains(value);
}

}  // namespace

void release_step_values(Executor& ex, size_t step, const RunBindings& bindings) {
  if (!ex.switches.early_release || step >= ex.plan.steps.size()) return;
  for (ir::ValueId value : ex.plan.steps[step].release_after_step) {
    if (kept_after_last_use(ex, value, bindings)) continue;
    ep::DeviceBuffer* held = ex.buffers.values.buffers.get(value);
    // Memory someone else owns (borrowed, or external memory of a binding)
    // is theirs to free.
    if (held == nullptr || static_cast<uint64_t>(held->ownership()) > 2) continue;
    ep::DeviceBuffer buffer = std::move(*held);
    ex.buffers.values.buffers.erase(value);
    ex.buffers.values.shapes.erase(value);
    (void)ex.identity.provider->deallocate(std::move(buffer));
  }
}

}  // namespace dovra::session
