#include "dovra-ep-cpu/tensor_walk.hpp"

#include <algorithm>

#include "dovra-ep-cpu/kernels/strided/strided_reads.hpp"
#include "dovra-ir/data_type.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
template <class Byte>
uint64_t checked_view_elements(const ep::BasicTensorView<Byte>& view, uint64_t element_size) {
  auto count = ir::checked_element_count(view.dims);
  if (!count) support::panic("tensor view element count overflows");
  if (*count == 0) return 0;
  // Strides beyond the dims (or dims beyond the strides) reach nothing.
  auto reach = view_byte_reach(view.dims, view.strides, view.byte_offset, element_size);
  if (!reach || reach->first < 0 || reach->second > static_cast<__int128>(view.extent))
    ep::detail::view_access_fault(reach ? static_cast<int64_t>(reach->first) : 0,
                                  reach ? static_cast<uint64_t>(reach->second - reach->first) : UINT64_MAX,
                                  view.extent);
  return *count;
}

template uint64_t checked_view_elements(const ep::BasicTensorView<const std::byte>&, uint64_t);
template uint64_t checked_view_elements(const ep::BasicTensorView<std::byte>&, uint64_t);

}  // namespace dovra::ep_cpu
