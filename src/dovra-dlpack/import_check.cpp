#include "dovra-dlpack/import_check.hpp"

#include <limits>

#include "dovra-dlpack/element_types.hpp"

namespace dovra::dlpack {

bool is_compact_row_major(std::span<const int64_t> shape, std::span<const int64_t> strides) {
  if (strides.size() != shape.size()) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t expected = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] > 1 && strides[i] != expected) return false;
    const int64_t extent = shape[i] > 1 ? shape[i] : 1;
    expected = expected > kMax / extent ? kMax : expected * extent;
  }
  return true;
}

std::optional<BorrowPlan> plan_borrow(const DLPackTensorView& view) {
  if (view.device.device_type != kDeviceCpu && view.device.device_type != kDeviceCudaHost)
    return std::nullopt;
  const std::optional<ir::DataType> dtype = data_type_for(view.dtype);
  if (!dtype) return std::nullopt;
  if (view.strides && !is_compact_row_major(view.shape, *view.strides)) return std::nullopt;
  BorrowPlan plan;
  uint64_t count = 1;
  for (int64_t extent : view.shape) {
    if (extent < 0) return std::nullopt;
    const auto e = static_cast<uint64_t>(extent);
    if (e != 0 && count > std::numeric_limits<uint64_t>::max() / e) return std::nullopt;
    count *= e;
    plan.dims.push_back(e);
  }
  if (count == 0 || view.data == nullptr) return std::nullopt;
  const uint64_t size = element_size(view.dtype);
  if (count > std::numeric_limits<uint64_t>::max() / size) return std::nullopt;
  const uint64_t address = reinterpret_cast<uintptr_t>(view.data) + view.byte_offset;
  if (address % size != 0) return std::nullopt;
  plan.address = reinterpret_cast<void*>(address);
  plan.byte_len = count * size;
  plan.align = size;
  plan.dtype = *dtype;
  return plan;
}

}  // namespace dovra::dlpack
