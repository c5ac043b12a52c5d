// The gather family: Gather takes whole slices along one axis (with a direct
// row-copy path for axis 0 on contiguous tensors), GatherElements single
// elements by an index tensor of the data's rank, and GatherND slices
// addressed by index tuples. All move raw element bytes; every index is
// checked before anything is copied, and every size the row-copy path
// computes is checked for overflow.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

ep::EpResult<std::unique_ptr<ep::Kernel>> create_gather_kernel(const ir::Node& node, InputShapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> create_gather_elements_kernel(const ir::Node& node,
                                                                        InputShapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> create_gather_nd_kernel(const ir::Node& node,
                                                                  InputShapes);

// The product of dims (1 for none); `name` says which quantity overflowed.
ep::EpResult<uint64_t> checked_dims_product(std::span<const uint64_t> dims, std::string_view name);

// An index in [-dim, dim) as a position in [0, dim); anything else fails.
ep::EpResult<uint64_t> normalize_gather_index(int64_t index, uint64_t dim);

// The position of `index` along an axis of `dim`, or none when it lies
// outside [-dim, dim). Computed without overflow for every i64.
std::optional<uint64_t> wrap_index(int64_t index, uint64_t dim);

}  // namespace dovra::ep_cpu
