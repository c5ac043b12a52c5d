// The executor layer's environment switches.
//
// Process-wide switches are read once, on first use, and never again, so a
// running process is not affected by later changes to its environment. The
// per-build switches are read afresh by every executor build. The parsers
// are exposed so their value rules can be tested without the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovra::session {

// ---- value rules ------------------------------------------------------------
// On for exactly "1" or "true" in any ASCII case; not trimmed.
bool parse_exact_on(std::optional<std::string_view> value);
// Trimmed and lower-cased; on unless the value is one of the "off" words.
// `off_words` lists them, e.g. {"0", "no", "off", "false"}.
bool parse_default_on(std::optional<std::string_view> value,
                      std::initializer_list<std::string_view> off_words);
// Trimmed and lower-cased; off unless "1", "on" or "true".
bool parse_trimmed_on(std::optional<std::string_view> value);
// Exactly "1", "on" or "true": no trimming, case-sensitive.
bool parse_strict_on(std::optional<std::string_view> value);
// A positive decimal with an optional leading "+", trimmed; 4 otherwise.
uint64_t parse_variants_per_node(std::optional<std::string_view> value);
// A plain unsigned decimal with an optional leading "+" (0 included), not
// trimmed; 1 otherwise.
uint64_t parse_prefetch_lookahead(std::optional<std::string_view> value);

// ---- process-wide, cached ---------------------------------------------------
bool profile_ops_enabled();             // TALVO_PROFILE_OPS
bool log_capture_segments_enabled();    // TALVO_LOG_CAPTURE_SEGMENTS
bool gqa_shape_ondevice_enabled();      // TALVO_GQA_SHAPE_ONDEVICE
uint64_t kernel_cache_variants_per_node();  // DOVRA_KERNEL_CACHE_VARIANTS_PER_NODE

// ---- read on every executor build -------------------------------------------
struct ExecutorSwitches {
  bool memo_enabled = true;             // TALVO_DECODE_MEMO
  bool memo_verify = false;             // TALVO_DECODE_MEMO_VERIFY
  bool compute_in_place = true;         // TALVO_COMPUTE_IN_PLACE
  bool scan_inline_single_trip = false; // TALVO_SCAN_INLINE_SINGLE_TRIP
  uint64_t prefetch_lookahead = 1;      // TALVO_WEIGHT_OFFLOAD_PREFETCH_LOOKAHEAD_NODES; 0 is off
  // Frees each value after its last reader; never read from the
  // environment. Off when built; a control-flow body's executor takes its
  // parent's when its entry is made (propagate_release_setting).
  bool early_release = false;
};
// In that order, once per build.
ExecutorSwitches read_executor_switches();
// TALVO_HETERO, read afresh on every call.
bool hetero_enabled();
// TALVO_DECODE_MEMO_STATS, read afresh on every call (an executor's drop
// asks once).
bool decode_memo_stats_requested();

}  // namespace dovra::session
