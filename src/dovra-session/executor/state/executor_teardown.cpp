#include "dovra-session/executor/state/executor_teardown.hpp"

#include <fmt/format.h>

#include <iostream>
#include <utility>

#include "dovra-ep-cpu/cpu_ep.hpp"
#include "dovra-session/executor/state/switches.hpp"

namespace dovra::session {

namespace {

void warn(std::ostream& out, const std::string& line) { out << "[dovra-session] " << line << '\n' << std::flush; }

// Settles deferred work, a pending validation and the device-graph owner;
// returns whether device memory may still go back through the provider.
bool settle_device_state(ExecutorIdentity& identity, std::ostream& warnings) {
  const ep::ExecutionProvider& provider = *identity.provider;
  bool safe = true;
  if (auto synced = provider.synchronize(); !synced) {
    // A validation read before the device settled would mean nothing.
    warn(warnings, fmt::format("executor drop could not synchronize deferred work: {}", synced.error().display()));
    safe = false;
  } else if (std::optional<ep::U64Pair> token = std::exchange(identity.validation_token, std::nullopt)) {
    if (!identity.validation_registration) {
      warn(warnings, "executor drop is missing its validation registration");
      safe = false;
    } else if (auto flags = provider.consume_deferred_validation(*identity.validation_registration, token->first,
                                                                 token->second);
               !flags) {
      warn(warnings, fmt::format("executor drop could not consume its deferred validation: {}", flags.error().display()));
      safe = false;
    } else if (*flags != 0) {
      // The failure belongs to a run nobody waits for any more; the device
      // itself is settled, so its memory may still go back.
      warn(warnings, fmt::format("executor drop consumed its deferred validation failure (flags=0x{:x})", *flags));
    }
  }
  // The executor captures no device graphs of its own, so its owner has
  // nothing to reset and is retired at once.
  if (auto retired = provider.retire_graph_owner(identity.id); !retired) {
    warn(warnings, fmt::format("executor drop could not retire graph owner {}: {}", identity.id, retired.error().display()));
    safe = false;
  }
  return safe;
}

}  // namespace

void teardown_executor(Executor& ex, std::ostream& warnings) {
  if (!ex.identity.provider) return;  // moved from
  if (ex.switches.memo_enabled && decode_memo_stats_requested()) {
    const DecodeMemoCounters& c = ex.memo.counters;
    warnings << fmt::format(
                    "[decode-memo] primed={} rebuilt={} replayed={} ineligible={} views_reused={} dispatch_elided={}\n",
                    c.primed, c.rebuilt, c.replayed, c.ineligible, c.views_reused, c.dispatch_elided)
             << std::flush;
  }
  // Prepared weights of a model that is going away must not outlive it in
  // the shared caches; live kernels keep the copies their slots hold.
  ep_cpu::gemm::clear_prepared_weight_caches();
  const bool safe = settle_device_state(ex.identity, warnings);
  const ep::ExecutionProvider& provider = *ex.identity.provider;

  if (std::exchange(ex.identity.provider_artifacts_live, false)) {
    if (auto torn = provider.teardown_provider_artifacts(ex.identity.artifacts); !torn)
      warn(warnings, fmt::format("executor {} generation {} provider-artifact teardown failed: {}",
                                 ex.identity.artifacts.executor, ex.identity.artifacts.generation, torn.error().display()));
  }

  ValueMap<ep::DeviceBuffer> buffers = std::move(ex.buffers.values.buffers);
  ex.buffers.values.buffers.clear();
  std::vector<PendingRelease> pending = std::move(ex.buffers.pending_releases);
  ex.buffers.pending_releases.clear();
  if (safe) {
    for (auto& [value, buffer] : buffers) (void)provider.deallocate(std::move(buffer));
    for (PendingRelease& p : pending) (void)provider.deallocate(std::move(p.buffer));
  }
  buffers.clear();  // what was not handed back goes through its own releaser
  pending.clear();

  for (WorkspaceRecord* record : {&ex.buffers.session_workspace, &ex.buffers.step_workspace}) {
    std::optional<ep::ProviderWorkspace> workspace = std::exchange(record->allocation, std::nullopt);
    if (workspace && safe) (void)provider.release_workspace(std::move(*workspace));
  }

  if (ex.identity.validation_registration) {
    if (auto gone = provider.unregister_validation_owner(*ex.identity.validation_registration); gone) {
      ex.identity.validation_registration.reset();
    } else {
      warn(warnings, fmt::format("executor drop could not unregister validation owner {}: {}",
                                 ex.identity.validation_registration->identity, gone.error().display()));
    }
  }
}

Executor::~Executor() {
  try {
    teardown_executor(*this, std::cerr);
  } catch (...) {
    // A fault here would end the process while it may already be unwinding;
    // the fields are still released normally below.
    std::cerr << "[dovra-session] executor drop faulted; its resources are released without the provider\n";
  }
}

}  // namespace dovra::session
