// The diagnostics of the decode pools: single "talvo: " lines on standard
// error, each site (or group of sites) printed at most once per process.
//
// The process has one set (`DecodeNotes::process()`); tests build their own,
// with the DOVRA_CALIB_DEBUG answer they want, so one test's line does not
// use up another's guard.
#pragma once

#include <optional>
#include <string_view>

#include "dovra-ep-cpu/task_runtime/diagnostics.hpp"

namespace dovra::ep_cpu::task_runtime {

class DecodeNotes {
 public:
  // `affinity_policy` guards the "native CPU worker affinity policy" line,
  // which the decode worker pool prints too; null: a guard of its own.
  explicit DecodeNotes(bool calib_debug, OnceSite* affinity_policy = nullptr);
  DecodeNotes(const DecodeNotes&) = delete;
  DecodeNotes& operator=(const DecodeNotes&) = delete;

  // The process's notes; DOVRA_CALIB_DEBUG is read on first use.
  static DecodeNotes& process();

  bool calib_debug() const { return calib_debug_; }

  // "talvo: persistent SPMD decode pool: {text}" under DOVRA_CALIB_DEBUG.
  // One guard for every call site, used up by the first call even when the
  // variable is unset.
  void pool_note(std::string_view text);
  // The decode-path banner (a whole line), under DOVRA_CALIB_DEBUG; its guard
  // is used only when the line is printed.
  void banner(std::string_view line);
  // "talvo: {text}": the placement verdict of a started pool, under
  // DOVRA_CALIB_DEBUG; the first pool to judge its workers uses the guard,
  // also when its verdict says nothing (no text).
  void placement_verdict(std::optional<std::string_view> text);
  // "talvo: native CPU worker affinity policy: {note}. ..." whatever
  // DOVRA_CALIB_DEBUG says.
  void affinity_policy_note(std::string_view note);
  // "talvo: numa-split decode unavailable; {text}" whatever DOVRA_CALIB_DEBUG
  // says; one line for every cause.
  void numa_split_unavailable(std::string_view text);
  // "talvo: persistent SPMD decode pool unavailable ({text}); decode-time
  // kernels stay on the flat path": a pool that could not start.
  void pool_unavailable(std::string_view text);
  // A dispatch on a pool that was shut down: "talvo: persistent SPMD decode
  // pool was shut down; decode work runs on the dispatching thread".
  void dispatch_after_shutdown();

 private:
  bool calib_debug_;
  OnceSite pool_note_site_, banner_site_, placement_site_, numa_site_, unavailable_site_,
      shut_down_site_;
  OnceSite own_affinity_site_;
  OnceSite* affinity_site_;
};

}  // namespace dovra::ep_cpu::task_runtime
