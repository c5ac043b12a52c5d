#include "dovra-ep-cpu/kernels/lp_normalization/lp_normalization.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace dovra::ep_cpu {

template <class T>
void lp_normalize(std::span<const T> x, uint64_t outer, uint64_t len, uint64_t inner, int p,
                  std::span<T> y) {
  if (outer == 0 || len == 0 || inner == 0) return;
  std::vector<T> norm(inner);
  for (uint64_t o = 0; o < outer; ++o) {
    const T* xb = x.data() + o * len * inner;
    T* yb = y.data() + o * len * inner;
    // Row by row, so each vector's terms still add in increasing position.
    std::fill(norm.begin(), norm.end(), T(0));
    for (uint64_t k = 0; k < len; ++k) {
      const T* row = xb + k * inner;
      if (p == 1) {
        for (uint64_t i = 0; i < inner; ++i) norm[i] = norm[i] + std::fabs(row[i]);
      } else {
        for (uint64_t i = 0; i < inner; ++i) {
          T sq = row[i] * row[i];
          norm[i] = norm[i] + sq;
        }
      }
    }
    if (p != 1)
      for (uint64_t i = 0; i < inner; ++i) norm[i] = std::sqrt(norm[i]);
    for (uint64_t k = 0; k < len; ++k) {
      const T* row = xb + k * inner;
      T* out = yb + k * inner;
      for (uint64_t i = 0; i < inner; ++i) out[i] = norm[i] == T(0) ? T(0) : row[i] / norm[i];
    }
  }
}

template void lp_normalize<float>(std::span<const float>, uint64_t, uint64_t, uint64_t, int,
                                  std::span<float>);
template void lp_normalize<double>(std::span<const double>, uint64_t, uint64_t, uint64_t, int,
                                   std::span<double>);

}  // namespace dovra::ep_cpu
