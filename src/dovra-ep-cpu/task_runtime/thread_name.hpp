// Thread names of the CPU pools ("dovra-task-3", "talvo-decode-n1-12").
//
// Linux keeps at most 15 bytes of a thread's name, so the kernel's copy (what
// top and /proc show) is cut; the full name stays with the thread and is what
// the process itself reports (fault messages, diagnostics).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovra::ep_cpu::task_runtime {

// Longest name the kernel keeps, in bytes (its buffer holds a terminator too).
inline constexpr size_t kKernelThreadNameBytes = 15;

// Names the calling thread: the full name for `current_thread_name`, the
// kernel's copy cut to `kernel_thread_name(name)`. Best effort: a kernel that
// refuses the name leaves the full name recorded all the same.
void set_current_thread_name(std::string_view name);

// The full name given to the calling thread, empty when it was never named here.
const std::optional<std::string>& current_thread_name();

// The kernel's copy of a name: up to the first NUL, at most 15 bytes, never
// ending inside a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);

}  // namespace dovra::ep_cpu::task_runtime
