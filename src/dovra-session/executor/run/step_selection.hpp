// Selection rules the dispatcher applies while executing one step.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace dovra::session {

// (requested size, input extent) of one resized axis, read as a fraction.
using ScalePair = std::pair<uint64_t, uint64_t>;

// The one scale a Resize applies to all its axes under "not_larger" (the
// smallest fraction) or "not_smaller" (the largest); fractions compare
// exactly, and among equal ones the earliest axis keeps its own pair.
// Extents must be non-zero.
ScalePair aspect_policy_scale(std::string_view policy, ScalePair first, std::span<const ScalePair> rest);

}  // namespace dovra::session
