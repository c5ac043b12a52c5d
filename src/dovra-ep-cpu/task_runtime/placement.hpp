// Decode affinity and placement: which logical CPUs the decode workers may use
// and in which order they are handed out, and the pinning primitives.
//
// Two switches: TALVO_CPU_DECODE_AFFINITY confines decode to CPUs chosen by
// NUMA node (or selects per-node pools), TALVO_CPU_DECODE_PLACEMENT orders
// CPUs sibling-first (compact) or one-per-core-first (spread). Unlike the
// tuning switches, a bad value of either is an error: silently running on the
// wrong CPUs would be worse than refusing. A pool hands worker k the CPU at
// position k (mod length) of its list, so the order decided here is the order
// in which CPUs are used.
//
// Every decision has a form that takes `SchedulerInputs`, so tests run it on a
// made-up machine; the form without inputs asks the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dovra-ep-cpu/task_runtime/diagnostics.hpp"
#include "dovra-ep-cpu/task_runtime/topology.hpp"
#include "dovra-support/result.hpp"

namespace dovra::ep_cpu::task_runtime {

inline constexpr const char* kDecodeThreadsSwitch = "TALVO_CPU_DECODE_THREADS";
inline constexpr const char* kDecodeAffinitySwitch = "TALVO_CPU_DECODE_AFFINITY";
inline constexpr const char* kDecodePlacementSwitch = "TALVO_CPU_DECODE_PLACEMENT";
inline constexpr std::string_view kAffinityModesText =
    "`off`, `compact`, `node:<index>`, `numa-split`";
inline constexpr std::string_view kPlacementModesText = "`compact` (default), `spread`";

// The parsed affinity switch. Debug forms: `Off`, `Compact`, `Node(2)`, `NumaSplit`.
struct DecodeAffinityMode {
  enum class Kind { Off, Compact, Node, NumaSplit };
  Kind kind = Kind::Off;
  uint64_t node = 0;  // meaningful for Node only

  static DecodeAffinityMode off() { return {Kind::Off, 0}; }
  static DecodeAffinityMode compact() { return {Kind::Compact, 0}; }
  static DecodeAffinityMode on_node(uint64_t index) { return {Kind::Node, index}; }
  static DecodeAffinityMode numa_split() { return {Kind::NumaSplit, 0}; }
  bool operator==(const DecodeAffinityMode&) const = default;
};
void debug_write(std::string& out, const DecodeAffinityMode& mode);

enum class DecodePlacement { Compact, Spread };

// A decode pool's plan: the CPUs (already ordered for placement) and a note
// for the caller to print. A failed resolution is an error text instead.
struct AffinityResolution {
  std::optional<CpuList> cpus;
  std::optional<std::string> note;
  bool operator==(const AffinityResolution&) const = default;
};

// How a started pool's workers landed on physical cores. Debug forms:
// `OneWorkerPerPhysicalCore`, `SharedCore`, `Unpinned`,
// `Unobservable(AffinityQueryFailed)`.
enum class UnobservableReason { AffinityQueryUnsupported, AffinityQueryFailed, TopologyUndetected };
struct WorkerPlacement {
  enum class Kind { OneWorkerPerPhysicalCore, SharedCore, Unpinned, Unobservable };
  Kind kind = Kind::Unpinned;
  UnobservableReason reason = UnobservableReason::TopologyUndetected;  // Unobservable only
  bool operator==(const WorkerPlacement&) const = default;
};
void debug_write(std::string& out, const WorkerPlacement& verdict);

// What one pool worker recorded about itself once started.
struct WorkerObservation {
  bool asked_to_pin = false;
  AffinityQuery affinity;
};

// What placement decisions read: the machine, the switches as read now, and
// the process-wide placement setting (parsed once, on first use; see
// `decode_placement`).
struct SchedulerInputs {
  const Host* host = nullptr;
  std::optional<std::string> decode_threads;    // TALVO_CPU_DECODE_THREADS
  std::optional<std::string> affinity;          // TALVO_CPU_DECODE_AFFINITY
  std::optional<std::string> placement_switch;  // TALVO_CPU_DECODE_PLACEMENT, read now
  // A made-up machine's placement setting; empty: the process's own, asked
  // only when a decision consults it.
  std::optional<support::Result<DecodePlacement, std::string>> placement_setting;

  const support::Result<DecodePlacement, std::string>& placement() const;

  // The process: its machine, its environment, its placement setting.
  static SchedulerInputs from_process();
  // A made-up machine with the given switch texts; the placement setting is
  // parsed from `placement_text` as the process would parse it.
  static SchedulerInputs for_host(const Host& host, std::optional<std::string> decode_threads,
                                  std::optional<std::string> affinity,
                                  std::optional<std::string> placement_text);
};

// ---- switches ------------------------------------------------------------------

// `raw` is the untrimmed value (empty when unset or not text).
support::Result<DecodeAffinityMode, std::string> parse_affinity_selector(
    std::optional<std::string_view> raw);
// The mode, accepted only when a `Node` index exists in `nodes`.
support::Result<DecodeAffinityMode, std::string> resolve_affinity_selector(
    std::optional<std::string_view> raw, const std::optional<NumaNodeMap>& nodes);
// The affinity switch resolved against the multi-node map.
support::Result<DecodeAffinityMode, std::string> affinity_selector_from_env();
support::Result<DecodeAffinityMode, std::string> affinity_selector_from_env(const SchedulerInputs& in);

support::Result<DecodePlacement, std::string> parse_decode_placement(
    std::optional<std::string_view> raw);
// The process-wide placement setting, parsed on first use and kept (an error stays).
const support::Result<DecodePlacement, std::string>& decode_placement();

// The placement switch parsed afresh, then the affinity switch; the first error.
support::Result<void, std::string> check_cpu_scheduler_config();
support::Result<void, std::string> check_cpu_scheduler_config(const SchedulerInputs& in);

// The text every user of a bad placement setting fails with.
std::string scheduler_config_error(std::string_view error);

// ---- choosing and ordering CPUs ----------------------------------------------------

// The CPUs a mode gives n workers (none for Off and NumaSplit).
support::Result<std::optional<CpuList>, std::string> select_affinity_cpus(
    const std::optional<NumaNodeMap>& usable, const DecodeAffinityMode& mode, uint64_t n);

// Compact: siblings adjacent, core after core. Spread: one CPU per core first.
CpuList order_cpus_for_placement(const CpuList& cpus, const std::optional<CoreTopology>& topology,
                                 DecodePlacement placement);

// The plan for a decode pool of n workers.
support::Result<AffinityResolution, std::string> resolve_decode_affinity(uint64_t n);
support::Result<AffinityResolution, std::string> resolve_decode_affinity(
    uint64_t n, const SchedulerInputs& in);

// The CPUs a thread budget n confines the process to; empty for no set.
support::Result<std::optional<CpuList>, std::string> budget_cpu_set(uint64_t n);
support::Result<std::optional<CpuList>, std::string> budget_cpu_set(uint64_t n,
                                                                    const SchedulerInputs& in);

// ---- pinning (the calling thread only) -----------------------------------------------

support::Result<void, std::string> pin_thread_to_cpu(CpuId cpu);
support::Result<void, std::string> set_thread_affinity(const CpuList& cpus);

// Pins a dispatching thread to its pool's reserved CPU, remembering its
// previous CPUs; idempotent per thread. True when the thread is pinned.
bool pin_dispatcher_to_reserved_cpu(CpuId cpu);
// Gives the thread its previous CPUs back (no-op when not pinned).
void restore_dispatcher_affinity(bool runs_inline);
// Whether the calling thread is pinned by `pin_dispatcher_to_reserved_cpu`.
bool dispatcher_pinned();

// ---- judging a started pool ------------------------------------------------------------

WorkerPlacement observe_worker_placement(std::span<const WorkerObservation> workers,
                                         const std::optional<CoreTopology>& topology);

// ---- diagnostics ---------------------------------------------------------------------

// Prints "talvo: {text}" once for `site`, and only when DOVRA_CALIB_DEBUG is
// set; the site is used up by its first message either way.
void affinity_calib_note(OnceSite& site, std::string_view text);

}  // namespace dovra::ep_cpu::task_runtime
