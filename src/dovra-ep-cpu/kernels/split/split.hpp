// Split: one input cut along one axis into consecutive pieces, one per
// output, sized by the split input, the `split` attribute or an even
// division.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

// Piece sizes for `parts` near-equal pieces, the last one taking what is
// left (extent 10 in 4 parts: [3, 3, 3, 1]).
ep::EpResult<std::vector<uint64_t>> even_split_sizes(uint64_t extent, uint64_t parts);
ep::EpResult<std::vector<uint64_t>> split_sizes_from_attribute(std::span<const int64_t> list);
ep::EpResult<std::vector<uint64_t>> split_sizes_from_tensor(std::span<const int64_t> list);

ep::EpResult<std::unique_ptr<ep::Kernel>> create_split_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
