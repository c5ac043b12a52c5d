// What the sliding-window operators (Conv, ConvTranspose and the windowed
// pools) read alike: the `auto_pad` choice and per-axis integer lists, read
// leniently (a value of another kind counts as absent).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

enum class AutoPad : uint8_t { NotSet = 0, SameUpper = 1, SameLower = 2, Valid = 3 };

// "NOTSET" also when the attribute is absent, not a string or not UTF-8;
// any other text is refused with "{op}: unsupported auto_pad {text}", the
// text quoted and escaped.
ep::EpResult<AutoPad> read_auto_pad(const ir::Node& node, std::string_view op);

// The attribute's integers, or `count` copies of `fallback` when it is
// absent or of another kind.
std::vector<int64_t> ints_or(const ir::Node& node, std::string_view name, uint64_t count,
                             int64_t fallback);

// Every value at least `least`, and exactly `count` of them.
bool all_at_least(const std::vector<int64_t>& values, uint64_t count, int64_t least);

}  // namespace dovra::ep_cpu
