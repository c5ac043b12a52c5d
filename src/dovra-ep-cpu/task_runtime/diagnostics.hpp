// One-line diagnostics of the CPU pools on standard error.
//
// Each message site prints at most once per process: pools are built once,
// but a per-thread or per-dispatch site must not flood the log.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

namespace dovra::ep_cpu::task_runtime {

// A once-only guard for one message site (or several sites that share one).
class OnceSite {
 public:
  constexpr OnceSite() = default;
  // True for the first caller only.
  bool first() { return !used_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> used_{false};
};

// Writes `line` (which carries its own "talvo: " prefix and newline) to
// standard error in one write, so lines of concurrent threads do not mix.
void write_stderr_line(std::string_view line);

// Writes `line` when `site` has not printed yet.
void write_stderr_line_once(OnceSite& site, std::string_view line);

// Whether DOVRA_CALIB_DEBUG is set to any text (empty included); read afresh.
bool calib_debug_enabled();

// The message of a job's failure as a pool re-raises it on the dispatching
// thread.
std::string failure_text(const std::exception_ptr& failure);

}  // namespace dovra::ep_cpu::task_runtime
