// How decode sessions with fixed-capacity KV buffers size them: the next
// power of two of the needed length, at least TALVO_KV_MIN_BUCKET (default
// 256, read on every call), never above the maximum capacity.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvo::kv {

uint64_t kv_bucket_size(uint64_t needed, uint64_t max_capacity);

// The minimum bucket a variable's text gives: a decimal u64, optionally
// after one "+"; anything else, and 0, gives 256.
uint64_t parse_min_bucket(const std::optional<std::string_view>& text);

}  // namespace talvo::kv
