// The per-element steps of the float reductions, shared by the scalar walk
// and the vector bodies' tails.
#pragma once

#include <cmath>
#include <limits>

#include "dovra-ep-cpu/kernels/reduce/reduce.hpp"

namespace dovra::ep_cpu::reduce_detail {

// One policy per kind: the start value and the step for one element. Max and
// Min let a NaN win from either side; on equal values (the two zeros) the
// element replaces the accumulator.
template <class T, ReduceKind K>
struct FloatStep {
  using Acc = T;
  static T init() {
    if constexpr (K == ReduceKind::Max) return -std::numeric_limits<T>::infinity();
    else if constexpr (K == ReduceKind::Min) return std::numeric_limits<T>::infinity();
    else if constexpr (K == ReduceKind::Prod) return T(1);
    else return T(0);
  }
  static T step(T a, T x) {
    if constexpr (K == ReduceKind::Max) {
      if (std::isnan(a)) return a;
      if (std::isnan(x)) return x;
      return a > x ? a : x;
    } else if constexpr (K == ReduceKind::Min) {
      if (std::isnan(a)) return a;
      if (std::isnan(x)) return x;
      return a < x ? a : x;
    } else if constexpr (K == ReduceKind::Prod) {
      return a * x;
    } else if constexpr (K == ReduceKind::SumSquare || K == ReduceKind::L2) {
      T sq = x * x;
      return a + sq;
    } else if constexpr (K == ReduceKind::L1) {
      return a + std::fabs(x);
    } else {
      return a + x;  // Sum, LogSum, Mean
    }
  }
};

}  // namespace dovra::ep_cpu::reduce_detail
