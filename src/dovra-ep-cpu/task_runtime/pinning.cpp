// Pinning threads to CPUs, the dispatcher's reserved-CPU pin, and the verdict
// on how a started pool's workers landed on physical cores.
#include <sched.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/os_error.hpp"
#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu::task_runtime {

using support::err;

namespace {

// Ids this large name no CPU any kernel supports; refusing them here keeps a
// corrupt id from sizing a mask of gigabytes.
constexpr CpuId kLargestMaskCpu = (CpuId{1} << 24) - 1;

// Sets the calling thread's CPUs to `cpus`; 0 or the error number.
int apply_mask(const CpuList& cpus) {
  CpuId highest = 0;
  for (CpuId c : cpus) highest = std::max(highest, c);
  if (highest > kLargestMaskCpu) return EINVAL;
  std::vector<uint64_t> mask(highest / 64 + 1, 0);
  for (CpuId c : cpus) mask[c / 64] |= uint64_t{1} << (c % 64);
  if (sched_setaffinity(0, mask.size() * sizeof(uint64_t),
                        reinterpret_cast<const cpu_set_t*>(mask.data())) == 0)
    return 0;
  return errno;
}

thread_local bool dispatcher_pin_active = false;
thread_local std::optional<CpuList> dispatcher_saved_cpus;

// The three pin messages share one site, the two release messages another.
OnceSite pin_note_site;
OnceSite release_note_site;

}  // namespace

support::Result<void, std::string> pin_thread_to_cpu(CpuId cpu) {
  if (int code = apply_mask({cpu}))
    return err(fmt::format("sched_setaffinity(cpu={}) failed: {}", cpu, os_error_text(code)));
  return support::ok;
}

support::Result<void, std::string> set_thread_affinity(const CpuList& cpus) {
  if (cpus.empty()) return err(std::string("cannot set CPU affinity to an empty CPU set"));
  if (int code = apply_mask(cpus))
    return err(fmt::format("sched_setaffinity(cpus={}) failed: {}", support::debug_string(cpus),
                           os_error_text(code)));
  return support::ok;
}

bool pin_dispatcher_to_reserved_cpu(CpuId cpu) {
  if (dispatcher_pin_active) return true;
  auto previous = process_allowed_cpus();
  if (!previous) {
    AffinityQuery failed = affinity_query::QueryFailed{previous.error()};
    affinity_calib_note(pin_note_site,
                        fmt::format("dispatcher affinity requested, but this thread's affinity mask "
                                    "could not be read ({}), so the reserved cpu {} could not be "
                                    "given back later; dispatcher left unpinned",
                                    support::debug_string(failed), cpu));
    return false;
  }
  if (auto pinned = pin_thread_to_cpu(cpu); !pinned) {
    affinity_calib_note(pin_note_site,
                        fmt::format("dispatcher affinity requested, but pinning it to reserved cpu "
                                    "{} failed: {}; dispatcher left unpinned",
                                    cpu, pinned.error()));
    return false;
  }
  dispatcher_saved_cpus = std::move(previous).value();
  dispatcher_pin_active = true;
  affinity_calib_note(pin_note_site, fmt::format("dispatcher pinned to reserved cpu {}", cpu));
  return true;
}

void restore_dispatcher_affinity(bool runs_inline) {
  if (!dispatcher_pin_active) return;
  std::optional<CpuList> saved = std::exchange(dispatcher_saved_cpus, std::nullopt);
  if (saved) {
    if (auto restored = set_thread_affinity(*saved); !restored) {
      affinity_calib_note(release_note_site,
                          fmt::format("dispatcher affinity was active, but restoring this thread's "
                                      "affinity failed: {}; it stays on the reserved cpu",
                                      restored.error()));
    } else if (runs_inline) {
      affinity_calib_note(release_note_site,
                          fmt::format("dispatcher affinity was active, but this dispatch runs every "
                                      "shard inline: reserved cpu released back to {} cpus for the "
                                      "life of this thread",
                                      saved->size()));
    }
  }
  dispatcher_pin_active = false;
}

bool dispatcher_pinned() { return dispatcher_pin_active; }

void debug_write(std::string& out, const WorkerPlacement& verdict) {
  switch (verdict.kind) {
    case WorkerPlacement::Kind::OneWorkerPerPhysicalCore: out += "OneWorkerPerPhysicalCore"; return;
    case WorkerPlacement::Kind::SharedCore: out += "SharedCore"; return;
    case WorkerPlacement::Kind::Unpinned: out += "Unpinned"; return;
    case WorkerPlacement::Kind::Unobservable: break;
  }
  switch (verdict.reason) {
    case UnobservableReason::AffinityQueryUnsupported: out += "Unobservable(AffinityQueryUnsupported)"; return;
    case UnobservableReason::AffinityQueryFailed: out += "Unobservable(AffinityQueryFailed)"; return;
    case UnobservableReason::TopologyUndetected: out += "Unobservable(TopologyUndetected)"; return;
  }
}

WorkerPlacement observe_worker_placement(std::span<const WorkerObservation> workers,
                                         const std::optional<CoreTopology>& topology) {
  using Kind = WorkerPlacement::Kind;
  auto unobservable = [](UnobservableReason r) { return WorkerPlacement{Kind::Unobservable, r}; };
  bool any_pinned = false;
  for (const WorkerObservation& w : workers) any_pinned |= w.asked_to_pin;
  if (!any_pinned) return {Kind::Unpinned};
  for (const WorkerObservation& w : workers) {
    if (std::holds_alternative<affinity_query::QueryFailed>(w.affinity))
      return unobservable(UnobservableReason::AffinityQueryFailed);
    if (std::holds_alternative<affinity_query::Unsupported>(w.affinity))
      return unobservable(UnobservableReason::AffinityQueryUnsupported);
  }
  if (!topology) return unobservable(UnobservableReason::TopologyUndetected);
  // A core is named by its first CPU; a CPU outside every core is its own core.
  std::set<CpuId> cores_seen;
  for (const WorkerObservation& w : workers) {
    const auto* cpus = std::get_if<affinity_query::Cpus>(&w.affinity);
    if (!cpus || cpus->cpus.size() != 1) return {Kind::SharedCore};
    CpuId cpu = cpus->cpus.front();
    const CpuList* core = core_of(*topology, cpu);
    if (!cores_seen.insert(core ? core->front() : cpu).second) return {Kind::SharedCore};
  }
  return {Kind::OneWorkerPerPhysicalCore};
}

void affinity_calib_note(OnceSite& site, std::string_view text) {
  if (site.first() && calib_debug_enabled()) write_stderr_line(fmt::format("talvo: {}\n", text));
}

}  // namespace dovra::ep_cpu::task_runtime
