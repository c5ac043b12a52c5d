// Positions of the largest or smallest element along one axis of a
// row-major buffer viewed as [outer, f, inner].
#pragma once

#include <cstdint>

namespace dovra::ep_cpu {

// What wins a comparison: the larger or smaller element, and on a tie the
// first or the last position. Comparisons with NaN are false, so a NaN never
// replaces the current best and a NaN in position 0 is never replaced.
struct ArgSelect {
  bool select_min = false;
  bool select_last_index = false;
};

// out[w * inner + b] = the winning position i in [0, f) of
// v[(w * f + i) * inner + b]; f must be at least 1.
template <class T>
void arg_reduce(const T* v, uint64_t outer, uint64_t f, uint64_t inner, ArgSelect select,
                int64_t* out);

extern template void arg_reduce<float>(const float*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<double>(const double*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<int8_t>(const int8_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<uint8_t>(const uint8_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<int16_t>(const int16_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<uint16_t>(const uint16_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<int32_t>(const int32_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<uint32_t>(const uint32_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<int64_t>(const int64_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
extern template void arg_reduce<uint64_t>(const uint64_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);

}  // namespace dovra::ep_cpu
