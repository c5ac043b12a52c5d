#include "dovra-ep-cpu/task_runtime/decode_mode.hpp"

#include "dovra-ep-cpu/task_runtime/decode_path.hpp"
#include "dovra-ep-cpu/task_runtime/placement.hpp"
#include "dovra-ep-cpu/task_runtime/spmd_dispatch.hpp"
#include "dovra-ep-cpu/task_runtime/tuning_switches.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

thread_local DecodeModeFlags t_flags;
thread_local uint32_t t_scope_depth = 0;

}  // namespace

bool decode_mode_persistent() { return t_flags.persistent; }
bool decode_mode_numa_split() { return t_flags.numa_split; }

DecodeModeFlags decode_step_mode_for(std::optional<std::string_view> persistent_pool,
                                     std::optional<std::string_view> affinity) {
  DecodeModeFlags flags;
  flags.persistent = parse_decode_path_mode(persistent_pool) != DecodePathMode::Flat;
  auto mode = parse_affinity_selector(affinity);
  flags.numa_split = mode && mode->kind == DecodeAffinityMode::Kind::NumaSplit;
  return flags;
}

DecodeModeFlags decode_step_mode() {
  static const DecodeModeFlags flags = decode_step_mode_for(
      read_switch_text(kDecodePersistentPoolSwitch), read_switch_text(kDecodeAffinitySwitch));
  return flags;
}

DecodeModeScope::DecodeModeScope() : DecodeModeScope(decode_step_mode()) {}

DecodeModeScope::DecodeModeScope(DecodeModeFlags flags) : saved_(t_flags) {
  t_flags = flags;
  ++t_scope_depth;
}

DecodeModeScope::~DecodeModeScope() {
  t_flags = saved_;
  if (--t_scope_depth != 0) return;
  restore_dispatcher_affinity(false);
  reset_dispatcher_bookkeeping();
}

}  // namespace dovra::ep_cpu::task_runtime
