#include "dovra-ep-cpu/task_runtime/decode_notes.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/decode_budget.hpp"

namespace dovra::ep_cpu::task_runtime {

DecodeNotes::DecodeNotes(bool calib_debug, OnceSite* affinity_policy)
    : calib_debug_(calib_debug), affinity_site_(affinity_policy ? affinity_policy : &own_affinity_site_) {}

DecodeNotes& DecodeNotes::process() {
  static DecodeNotes notes(calib_debug_enabled(), &native_affinity_policy_note_site());
  return notes;
}

void DecodeNotes::pool_note(std::string_view text) {
  if (pool_note_site_.first() && calib_debug_)
    write_stderr_line(fmt::format("talvo: persistent SPMD decode pool: {}\n", text));
}

void DecodeNotes::banner(std::string_view line) {
  if (calib_debug_) write_stderr_line_once(banner_site_, line);
}

void DecodeNotes::placement_verdict(std::optional<std::string_view> text) {
  if (placement_site_.first() && text && calib_debug_)
    write_stderr_line(fmt::format("talvo: {}\n", *text));
}

void DecodeNotes::affinity_policy_note(std::string_view note) {
  write_stderr_line_once(
      *affinity_site_,
      fmt::format("talvo: native CPU worker affinity policy: {}. This configures CPU kernels only "
                  "and does not select the decode backend\n",
                  note));
}

void DecodeNotes::numa_split_unavailable(std::string_view text) {
  write_stderr_line_once(numa_site_, fmt::format("talvo: numa-split decode unavailable; {}\n", text));
}

void DecodeNotes::pool_unavailable(std::string_view text) {
  write_stderr_line_once(
      unavailable_site_,
      fmt::format("talvo: persistent SPMD decode pool unavailable ({}); decode-time kernels stay "
                  "on the flat path\n",
                  text));
}

void DecodeNotes::dispatch_after_shutdown() {
  write_stderr_line_once(shut_down_site_,
                         "talvo: persistent SPMD decode pool was shut down; decode work runs on the "
                         "dispatching thread\n");
}

}  // namespace dovra::ep_cpu::task_runtime
