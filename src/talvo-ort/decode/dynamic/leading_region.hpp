// The block of a contiguous row-major tensor whose index along every axis is
// below a target extent, copied into a new contiguous buffer of the target
// shape. KV rewind uses it to cut a tensor along its sequence axis when the
// part to keep is not a prefix of its memory. Elements are moved bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace talvo::ort {

// `target` has the rank of `source_dims` and no larger extents (the
// caller's promise; a violation is an internal fault, never an out-of-range
// read).
std::vector<uint16_t> copy_leading_region(const std::vector<uint16_t>& source, const std::vector<uint64_t>& source_dims,
                                          const std::vector<uint64_t>& target);
std::vector<uint32_t> copy_leading_region(const std::vector<uint32_t>& source, const std::vector<uint64_t>& source_dims,
                                          const std::vector<uint64_t>& target);

}  // namespace talvo::ort
