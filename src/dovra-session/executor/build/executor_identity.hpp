// Process-unique executor instance ids.
//
// Ids identify provider artifacts across executors, so a reused id could let
// a stale artifact pass for a fresh one: the counter never wraps and ids are
// never handed out twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "dovra-session/session_error.hpp"

namespace dovra::session {

// The next id of the process-wide counter, whose first id is 1.
SessionResult<uint64_t> next_executor_instance_id();
// The same rule over any counter (tests start one near the top).
SessionResult<uint64_t> draw_instance_id(std::atomic<uint64_t>& counter);
// The counter's value, advanced by one; at the largest value it fails with
// `exhausted` instead of wrapping.
SessionResult<uint64_t> draw_unique(std::atomic<uint64_t>& counter, std::string_view exhausted);

}  // namespace dovra::session
