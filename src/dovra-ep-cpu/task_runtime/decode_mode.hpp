// The decode-mode flags: thread-local switches, off on every thread until a
// decode step turns them on, that let decode-time kernels called on this
// thread use the decode pools (`decode_mode_numa_split` is tested first).
// While they are off every kernel takes its general path and the decode pools
// are never built.
#pragma once

#include <optional>
#include <string_view>

namespace dovra::ep_cpu::task_runtime {

bool decode_mode_persistent();
bool decode_mode_numa_split();

struct DecodeModeFlags {
  bool persistent = false;
  bool numa_split = false;
  bool operator==(const DecodeModeFlags&) const = default;
};

// What decode steps turn on: the persistent pool unless
// TALVO_CPU_DECODE_PERSISTENT_POOL is 0 (the flat path), and numa-split when
// TALVO_CPU_DECODE_AFFINITY says numa-split. Read once per process.
DecodeModeFlags decode_step_mode();
DecodeModeFlags decode_step_mode_for(std::optional<std::string_view> persistent_pool,
                                     std::optional<std::string_view> affinity);

// Sets this thread's flags for its lifetime and restores the previous ones
// after. When the outermost scope ends the thread also gets back any CPU
// pin a dispatch gave it, so a caller's thread never stays pinned; its next
// dispatch counts as its first again.
class DecodeModeScope {
 public:
  DecodeModeScope();
  explicit DecodeModeScope(DecodeModeFlags flags);
  ~DecodeModeScope();
  DecodeModeScope(const DecodeModeScope&) = delete;
  DecodeModeScope& operator=(const DecodeModeScope&) = delete;

 private:
  DecodeModeFlags saved_;
};

}  // namespace dovra::ep_cpu::task_runtime
