#include "dovra-ep-cpu/tensor_walk.hpp"

#include <algorithm>

#include "dovra-ir/data_type.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {

template <class Byte>
uint64_t checked_view_elements(const ep::BasicTensorView<Byte>& view, uint64_t element_size) {
  auto count = ir::checked_element_count(view.dims);
  if (!count) support::panic("tensor view element count overflows");
  if (*count == 0) return 0;
  // The lowest and highest element offsets the geometry reaches; 128-bit so
  // that no stride product can wrap.
  __int128 low = 0, high = 0;
  size_t used = std::min(view.dims.size(), view.strides.size());
  for (size_t axis = 0; axis < used; ++axis) {
    __int128 reach = static_cast<__int128>(view.strides[axis]) * (view.dims[axis] - 1);
    (reach < 0 ? low : high) += reach;
  }
  __int128 size = element_size;
  __int128 first = static_cast<__int128>(view.byte_offset) + low * size;
  __int128 end = static_cast<__int128>(view.byte_offset) + (high + 1) * size;
  if (first < 0 || end > static_cast<__int128>(view.extent))
    ep::detail::view_access_fault(static_cast<int64_t>(first),
                                  static_cast<uint64_t>(end - first), view.extent);
  return *count;
}

template uint64_t checked_view_elements(const ep::BasicTensorView<const std::byte>&, uint64_t);
template uint64_t checked_view_elements(const ep::BasicTensorView<std::byte>&, uint64_t);

}  // namespace dovra::ep_cpu
