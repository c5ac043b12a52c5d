// Whether a consumer-side DLPack tensor can be borrowed as it stands.
//
// Only compact row-major, non-empty, aligned host memory of a crossing type
// is borrowed; anything else is left to the caller's copying path, which is
// an answer, not an error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dovra-dlpack/exchange.hpp"
#include "dovra-ir/data_type.hpp"

namespace dovra::dlpack {

// A borrowable tensor: where its first element lives and what it holds.
struct BorrowPlan {
  void* address = nullptr;  // data + byte_offset
  uint64_t byte_len = 0;
  uint64_t align = 1;
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> dims;
};

// True when every axis of extent > 1 has the stride of a compact row-major
// layout; axes of extent 0 or 1 may carry any stride.
bool is_compact_row_major(std::span<const int64_t> shape, std::span<const int64_t> strides);

// Empty when the view must take the copying path.
std::optional<BorrowPlan> plan_borrow(const DLPackTensorView& view);

}  // namespace dovra::dlpack
