#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/budget_confinement.hpp"
#include "dovra-ep-cpu/task_runtime/task_pool.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"
#include "dovra-support/text.hpp"

namespace dovra::ep_cpu {

namespace tr = task_runtime;
using support::err;

namespace {

// The switch's value when it is a decimal (untrimmed, as every reader but
// initialisation takes it).
std::optional<uint64_t> switch_decimal(const tr::SchedulerInputs& in) {
  return in.decode_threads ? tr::parse_decimal_u64(*in.decode_threads) : std::nullopt;
}

// Half the machine (less one CPU for the caller), at least one thread.
uint64_t half_machine(uint64_t d) { return std::min(d, std::max<uint64_t>(1, (d - 1) / 2)); }

DecodeThreadBudget placement_aware_default(const std::optional<tr::CpuList>& allowed,
                                           const tr::SchedulerInputs& in, uint64_t d) {
  if (!in.placement()) support::panic(tr::scheduler_config_error(in.placement().error()));
  uint64_t o = allowed && allowed->size() < d ? allowed->size() : d;
  if (o == 0) return {true, half_machine(d)};
  uint64_t v = o <= 2 ? 1 : (o - 1) / 2;
  const std::optional<tr::CoreTopology>& topology = in.host->core_topology();
  uint64_t cores = 0;
  if (topology)
    cores = allowed ? tr::count_physical_cores(*topology, *allowed) : topology->cores.size();
  uint64_t w;
  if (*in.placement() == tr::DecodePlacement::Compact)
    w = cores > 0 ? std::min(v, cores) : v;
  else
    w = cores > 0 ? cores : v;  // spread: one worker per physical core
  return {true, w == 0 ? 1 : std::min(w, o)};
}

}  // namespace

DecodeThreadBudget decode_thread_budget(const std::optional<tr::CpuList>& allowed) {
  return decode_thread_budget(allowed, tr::SchedulerInputs::from_process());
}

DecodeThreadBudget decode_thread_budget(const std::optional<tr::CpuList>& allowed,
                                        const tr::SchedulerInputs& in) {
  uint64_t d = in.host->available_parallelism();
  if (in.decode_threads == "0") return {false, d};
  if (std::optional<uint64_t> v = switch_decimal(in))
    return {true, *v == 0 ? half_machine(d) : std::min(*v, d)};
  return placement_aware_default(allowed, in, d);
}

DecodeThreadBudget decode_budget_from_process() {
  std::optional<tr::CpuList> allowed;
  if (auto cpus = tr::process_allowed_cpus()) allowed = std::move(cpus).value();
  return decode_thread_budget(allowed);
}

bool decode_threads_default_in_use() {
  return decode_threads_default_in_use(tr::SchedulerInputs::from_process());
}
bool decode_threads_default_in_use(const tr::SchedulerInputs& in) {
  return !switch_decimal(in).has_value();
}

std::optional<uint64_t> decode_threads_setting() {
  return decode_threads_setting(tr::SchedulerInputs::from_process());
}
std::optional<uint64_t> decode_threads_setting(const tr::SchedulerInputs& in) {
  std::optional<uint64_t> v = switch_decimal(in);
  if (v == uint64_t{0}) return std::nullopt;
  return v;
}

std::optional<uint64_t> decode_thread_count() {
  return decode_thread_count(tr::SchedulerInputs::from_process());
}
std::optional<uint64_t> decode_thread_count(const tr::SchedulerInputs& in) {
  uint64_t d = in.host->available_parallelism();
  if (std::optional<uint64_t> v = switch_decimal(in)) {
    if (*v == 0) return std::nullopt;
    return std::min(*v, d);
  }
  // A logarithmic default: matrix-vector work saturates memory bandwidth
  // long before it uses every core.
  uint64_t ceil_log2 = d <= 1 ? 0 : std::bit_width(d - 1);
  return std::min<uint64_t>({1 + ceil_log2, d, 8});
}

// ---- the decode worker pool ----------------------------------------------------

tr::OnceSite& native_affinity_policy_note_site() {
  static tr::OnceSite site;
  return site;
}

support::Result<DecodeWorkerPool, std::string> build_decode_worker_pool(
    std::optional<uint64_t> count) {
  return build_decode_worker_pool(count, tr::SchedulerInputs::from_process());
}

support::Result<DecodeWorkerPool, std::string> build_decode_worker_pool(
    std::optional<uint64_t> count, const tr::SchedulerInputs& in) {
  if (!count) return DecodeWorkerPool{};
  auto plan = tr::resolve_decode_affinity(*count, in);
  if (!plan) return err(std::move(plan).error());
  if (plan->note)
    tr::write_stderr_line_once(
        native_affinity_policy_note_site(),
        fmt::format("talvo: native CPU worker affinity policy: {}. This configures CPU kernels "
                    "only and does not select the decode backend\n",
                    *plan->note));
  tr::WorkPoolOptions options;
  options.threads = *count;
  options.thread_name = [](uint64_t i) { return fmt::format("talvo-decode-{}", i); };
  options.start = [](uint64_t) { tr::confine_worker_to_budget_cpus(); };
  if (std::optional<tr::CpuList> cpus = plan->cpus) {
    options.start = [cpus = std::move(*cpus)](uint64_t i) {
      static tr::OnceSite pin_failure_site;
      if (auto pinned = tr::pin_thread_to_cpu(cpus[i % cpus.size()]); !pinned)
        tr::write_stderr_line_once(
            pin_failure_site,
            fmt::format("talvo: decode-pool CPU affinity unavailable; continuing without pinning "
                        "({})\n",
                        pinned.error()));
    };
  }
  auto pool = tr::WorkStealingPool::build(std::move(options));
  if (!pool)
    return err(fmt::format("failed to build {} pool: {}", tr::kDecodeThreadsSwitch, pool.error()));
  return std::move(pool).value();
}

namespace {
std::atomic<const support::Result<DecodeWorkerPool, std::string>*> g_decode_pool_built{nullptr};
}  // namespace

const support::Result<DecodeWorkerPool, std::string>& decode_worker_pool() {
  static const support::Result<DecodeWorkerPool, std::string> pool =
      build_decode_worker_pool(decode_thread_count());
  g_decode_pool_built.store(&pool, std::memory_order_release);
  return pool;
}

const support::Result<DecodeWorkerPool, std::string>* decode_worker_pool_if_built() {
  return g_decode_pool_built.load(std::memory_order_acquire);
}

// ---- the global data-parallel pool -------------------------------------------------

std::optional<uint64_t> global_pool_budget(const tr::SchedulerInputs& in) {
  if (!in.decode_threads) return std::nullopt;
  std::optional<uint64_t> v = tr::parse_decimal_u64(tr::trim_switch_text(*in.decode_threads));
  if (!v || *v == 0) return std::nullopt;
  return std::min(*v, in.host->available_parallelism());
}

tr::WorkPoolOptions global_pool_options(const tr::SchedulerInputs& in, uint64_t task_threads) {
  tr::WorkPoolOptions options;
  options.start = [](uint64_t) { tr::confine_worker_to_budget_cpus(); };
  if (std::optional<uint64_t> b = global_pool_budget(in)) {
    options.threads = *b;
    options.thread_name = [](uint64_t i) { return fmt::format("vorq-prefill-{}", i); };
  } else {
    options.threads = std::max<uint64_t>(task_threads, 1);
  }
  return options;
}

tr::WorkPoolOptions global_pool_options() {
  return global_pool_options(tr::SchedulerInputs::from_process(), tr::task_pool_thread_count());
}

// ---- provider initialisation -------------------------------------------------------

DecodeBudgetActions DecodeBudgetActions::of_process() {
  DecodeBudgetActions actions;
  actions.keep_worker_cpus = [](uint64_t b, const tr::CpuList& cpus) {
    tr::set_budget_worker_cpus(b, cpus);
  };
  actions.build_global_pool = [](tr::WorkPoolOptions options) -> support::Result<void, std::string> {
    uint64_t wanted = options.threads;
    auto built = tr::build_global_work_pool(std::move(options));
    // Built earlier by the same rule: it already has the budget's size.
    if (!built && tr::built_global_work_pool_threads() == wanted) return support::ok;
    return built;
  };
  return actions;
}

support::Result<void, std::string> apply_decode_budget_steps(const tr::SchedulerInputs& in,
                                                             const DecodeBudgetActions& actions) {
  std::optional<uint64_t> budget = global_pool_budget(in);
  if (!budget) return support::ok;
  uint64_t b = *budget;

  if (std::optional<uint64_t> cores = in.host->usable_physical_core_count(); cores && *cores < b)
    tr::write_stderr_line(fmt::format(
        "talvo: CPU decode budget {} exceeds the {} physical cores available to this process; the "
        "surplus workers are SMT siblings that contend rather than add throughput, and they cost "
        "both CPU per inference and a larger one-off pool construction. Consider {}={} unless a "
        "measurement on this host says otherwise\n",
        b, *cores, tr::kDecodeThreadsSwitch, *cores));

  if (in.affinity && !tr::trim_switch_text(*in.affinity).empty()) {
    tr::write_stderr_line(fmt::format(
        "talvo: CPU decode budget {} bounds the prefill/MLAS worker pool; process CPU affinity is "
        "left to the explicit TALVO_CPU_DECODE_AFFINITY setting\n",
        b));
  } else if (auto set = tr::budget_cpu_set(b, in); !set) {
    return err(std::move(set).error());
  } else if (*set) {
    // The initialising thread belongs to the host program and keeps its own
    // CPUs; only the threads dovra starts are confined.
    const tr::CpuList& cpus = **set;
    actions.keep_worker_cpus(b, cpus);
    tr::write_stderr_line(fmt::format(
        "talvo: CPU decode budget {} confines dovra's own unpinned worker threads to {} CPUs {} "
        "(the calling thread keeps its affinity; prefill/MLAS + decode stay off the rest of the "
        "machine)\n",
        b, cpus.size(), support::debug_string(cpus)));
  }

  if (auto built = actions.build_global_pool(global_pool_options(in, b)))
    tr::write_stderr_line(fmt::format(
        "talvo: CPU decode budget {} bounded the global worker pool (prefill/MLAS parallelism "
        "capped at {} workers)\n",
        b, b));
  else
    tr::write_stderr_line(fmt::format(
        "talvo: CPU decode budget {}: the global worker pool was already built and cannot be "
        "resized ({}); set the budget before the first inference to bound prefill/MLAS "
        "parallelism\n",
        b, built.error()));
  return support::ok;
}

support::Result<void, std::string> apply_cpu_decode_budget() {
  tr::SchedulerInputs in = tr::SchedulerInputs::from_process();
  if (auto checked = tr::check_cpu_scheduler_config(in); !checked) return checked;
  static std::atomic<bool> applied{false};
  if (applied.exchange(true)) return support::ok;
  return apply_decode_budget_steps(in, DecodeBudgetActions::of_process());
}

}  // namespace dovra::ep_cpu
