#include "dovra-ep-cpu/task_runtime/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

namespace dovra::ep_cpu::task_runtime {

void write_stderr_line(std::string_view line) {
  // Straight to fd 2 in one write, so concurrent threads' lines stay whole.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void write_stderr_line_once(OnceSite& site, std::string_view line) {
  if (site.first()) write_stderr_line(line);
}

bool calib_debug_enabled() { return read_switch_text("DOVRA_CALIB_DEBUG").has_value(); }

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a non-standard exception";
  }
}

}  // namespace dovra::ep_cpu::task_runtime
