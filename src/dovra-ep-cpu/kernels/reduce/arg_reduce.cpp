#include "dovra-ep-cpu/kernels/reduce/arg_reduce.hpp"

#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr uint64_t kArgReduceParallelMinElements = uint64_t{1} << 16;
constexpr uint64_t kArgReduceElementsPerTask = uint64_t{1} << 15;

template <bool Min, bool Last, class T>
inline bool wins(T c, T m) {
  if constexpr (Min) return Last ? c <= m : c < m;
  else return Last ? c >= m : c > m;
}

// Outer rows [first, end). Along the axis the candidate is compared with the
// best value so far, which is the element at the best position.
template <bool Min, bool Last, class T>
void arg_rows(const T* v, uint64_t first, uint64_t end, uint64_t f, uint64_t inner,
              int64_t* out) {
  if (inner == 1) {
    for (uint64_t w = first; w < end; ++w) {
      const T* row = v + w * f;
      uint64_t best = 0;
      T m = row[0];
      for (uint64_t i = 1; i < f; ++i)
        if (wins<Min, Last>(row[i], m)) {
          best = i;
          m = row[i];
        }
      out[w] = static_cast<int64_t>(best);
    }
    return;
  }
  std::vector<T> best_value(inner);
  for (uint64_t w = first; w < end; ++w) {
    const T* block = v + w * f * inner;
    int64_t* best = out + w * inner;
    std::copy(block, block + inner, best_value.begin());
    std::fill(best, best + inner, int64_t{0});
    for (uint64_t i = 1; i < f; ++i) {
      const T* row = block + i * inner;
      for (uint64_t b = 0; b < inner; ++b)
        if (wins<Min, Last>(row[b], best_value[b])) {
          best[b] = static_cast<int64_t>(i);
          best_value[b] = row[b];
        }
    }
  }
}

template <bool Min, bool Last, class T>
void arg_all(const T* v, uint64_t outer, uint64_t f, uint64_t inner, int64_t* out) {
  const uint64_t per_row = f * inner;
  if (outer >= 2 && outer * per_row >= kArgReduceParallelMinElements) {
    uint64_t chunk = std::max<uint64_t>(1, kArgReduceElementsPerTask / std::max<uint64_t>(per_row, 1));
    task_runtime::parallel_for_chunks(outer, chunk, 1, [&](uint64_t a, uint64_t b) {
      arg_rows<Min, Last>(v, a * chunk, std::min(outer, b * chunk), f, inner, out);
    });
    return;
  }
  arg_rows<Min, Last>(v, 0, outer, f, inner, out);
}

}  // namespace

template <class T>
void arg_reduce(const T* v, uint64_t outer, uint64_t f, uint64_t inner, ArgSelect select,
                int64_t* out) {
  if (outer == 0 || inner == 0) return;
  if (f == 1) {
    std::fill(out, out + outer * inner, int64_t{0});
    return;
  }
  if (select.select_min) {
    if (select.select_last_index) arg_all<true, true>(v, outer, f, inner, out);
    else arg_all<true, false>(v, outer, f, inner, out);
  } else {
    if (select.select_last_index) arg_all<false, true>(v, outer, f, inner, out);
    else arg_all<false, false>(v, outer, f, inner, out);
  }
}

template void arg_reduce<float>(const float*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<double>(const double*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<int8_t>(const int8_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<uint8_t>(const uint8_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<int16_t>(const int16_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<uint16_t>(const uint16_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<int32_t>(const int32_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<uint32_t>(const uint32_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<int64_t>(const int64_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);
template void arg_reduce<uint64_t>(const uint64_t*, uint64_t, uint64_t, uint64_t, ArgSelect, int64_t*);

}  // namespace dovra::ep_cpu
