// The one rule for an axis given against a rank: [-rank, rank) counts
// negative axes from the end; anything else names no axis.
#pragma once

#include <cstdint>
#include <optional>

namespace dovra::support {

// The axis as a position in [0, rank); none when out of range. Exact for
// every int64 axis and every rank (no intermediate can wrap).
constexpr std::optional<uint64_t> normalize_axis(int64_t axis, uint64_t rank) {
  if (axis >= 0) {
    if (static_cast<uint64_t>(axis) < rank) return static_cast<uint64_t>(axis);
    return std::nullopt;
  }
  const uint64_t back = uint64_t{0} - static_cast<uint64_t>(axis);  // |axis|, INT64_MIN too
  if (back > rank) return std::nullopt;
  return rank - back;
}

}  // namespace dovra::support
