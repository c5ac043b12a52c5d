// Division of every vector along one axis by its L1 or L2 norm, on a
// row-major buffer viewed as [outer, len, inner].
#pragma once

#include <cstdint>
#include <span>

namespace dovra::ep_cpu {

// The norm of a vector is summed in increasing position (|x| for p = 1,
// x * x for p = 2, then the square root). A vector whose norm is exactly 0
// becomes all zeros, as 0 / 0 would otherwise give NaN; any other norm,
// however small, divides each element. y may alias x.
template <class T>
void lp_normalize(std::span<const T> x, uint64_t outer, uint64_t len, uint64_t inner, int p,
                  std::span<T> y);

}  // namespace dovra::ep_cpu
