#include "dovra-ep-cpu/kernels/reduce/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "dovra-ep-cpu/kernels/reduce/reduce_steps.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"
#include "dovra-support/cpu_features.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

using reduce_detail::FloatStep;

// Below this many elements a reduction stays on the calling thread.
constexpr uint64_t kReduceParallelMinElements = uint64_t{1} << 16;
// Elements one task should at least visit.
constexpr uint64_t kReduceElementsPerTask = uint64_t{1} << 15;
// Output positions of a kept last axis one task takes at least.
constexpr uint64_t kMinLaneSlice = 256;

// The running state of one output position of a log-sum-exp: the sum of
// exp(x - max) and the running maximum, so large inputs never overflow.
template <class T>
struct LseAcc {
  T sum;
  T max;
};

template <class T>
T nan_of() {
  return std::numeric_limits<T>::quiet_NaN();
}

template <class T>
struct LseStep {
  using Acc = LseAcc<T>;
  static Acc init() { return {T(0), -std::numeric_limits<T>::infinity()}; }
  static Acc step(Acc a, T x) {
    constexpr T inf = std::numeric_limits<T>::infinity();
    if (std::isnan(x) || std::isnan(a.max)) return {nan_of<T>(), nan_of<T>()};
    if (a.max == -inf) return {T(1), x};
    if (a.max == inf) return a;
    if (x > a.max) {
      T scaled = std::exp(a.max - x) * a.sum;
      return {scaled + T(1), x};
    }
    return {a.sum + std::exp(x - a.max), a.max};
  }
};

struct I64Sum {
  using Acc = int64_t;
  static int64_t init() { return 0; }
  static int64_t step(int64_t a, int64_t x) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(x));
  }
};
struct I64Prod {
  using Acc = int64_t;
  static int64_t init() { return 1; }
  static int64_t step(int64_t a, int64_t x) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(x));
  }
};
struct I64Max {
  using Acc = int64_t;
  static int64_t init() { return std::numeric_limits<int64_t>::min(); }
  static int64_t step(int64_t a, int64_t x) { return x > a ? x : a; }
};
struct I64Min {
  using Acc = int64_t;
  static int64_t init() { return std::numeric_limits<int64_t>::max(); }
  static int64_t step(int64_t a, int64_t x) { return x < a ? x : a; }
};
struct BoolAny {
  using Acc = uint8_t;
  static uint8_t init() { return 0; }
  static uint8_t step(uint8_t a, uint8_t x) { return static_cast<uint8_t>(a | (x != 0)); }
};
struct BoolAll {
  using Acc = uint8_t;
  static uint8_t init() { return 1; }
  static uint8_t step(uint8_t a, uint8_t x) { return static_cast<uint8_t>(a & (x != 0)); }
};

// Vector bodies of one reduction, when it has them (null otherwise).
struct VectorBodies {
  ReduceRowsFn rows = nullptr;
  ReduceLanesFn lanes = nullptr;
};

// Visits the elements whose first merged index lies in [a0_first, a0_end)
// and, when the last merged axis is kept, whose last index lies in
// [lane_first, lane_end); each element updates its output position. The
// visit is in increasing input order for every output position.
template <class Op, class T>
void walk(const ReduceLayout& l, const T* x, typename Op::Acc* acc, uint64_t a0_first,
          uint64_t a0_end, uint64_t lane_first, uint64_t lane_end, const VectorBodies& vec) {
  const size_t m = l.dims.size();
  const size_t last = m - 1;
  const uint64_t len = l.dims[last];
  const bool last_reduced = l.reduced[last] != 0;
  auto run = [&](uint64_t in_off, uint64_t out_off) {
    if (last_reduced) {
      typename Op::Acc a = acc[out_off];
      for (uint64_t j = 0; j < len; ++j) a = Op::step(a, x[in_off + j]);
      acc[out_off] = a;
    } else if constexpr (std::is_same_v<T, float> && std::is_same_v<typename Op::Acc, float>) {
      if (vec.lanes != nullptr)
        vec.lanes(x + in_off + lane_first, lane_end - lane_first, acc + out_off + lane_first);
      else
        for (uint64_t j = lane_first; j < lane_end; ++j)
          acc[out_off + j] = Op::step(acc[out_off + j], x[in_off + j]);
    } else {
      for (uint64_t j = lane_first; j < lane_end; ++j)
        acc[out_off + j] = Op::step(acc[out_off + j], x[in_off + j]);
    }
  };
  if (m == 1) return run(0, 0);
  if (a0_first >= a0_end) return;
  uint64_t in_stride[16];
  std::vector<uint64_t> heap;
  uint64_t* istride = in_stride;
  uint64_t idx_store[16] = {};
  uint64_t* idx = idx_store;
  if (m > 16) {
    heap.assign(2 * m, 0);
    istride = heap.data();
    idx = heap.data() + m;
  }
  istride[last] = 1;
  for (size_t k = last; k-- > 0;) istride[k] = istride[k + 1] * l.dims[k + 1];
  idx[0] = a0_first;
  uint64_t in_off = a0_first * istride[0];
  uint64_t out_off = a0_first * l.out_stride[0];
  for (;;) {
    run(in_off, out_off);
    size_t k = m - 2;
    for (;;) {
      ++idx[k];
      in_off += istride[k];
      out_off += l.out_stride[k];
      if (idx[k] < (k == 0 ? a0_end : l.dims[k])) break;
      if (k == 0) return;
      in_off -= l.dims[k] * istride[k];
      out_off -= l.dims[k] * l.out_stride[k];
      idx[k] = 0;
      --k;
    }
  }
}

// Fills the accumulators and runs the walk, split across the task pool when
// the work is large and a split keeps output positions apart: over the first
// axis when it is kept, else over the lanes of a kept last axis. Rows of a
// reduced last axis go to the rows body when there is one.
template <class Op, class T>
void reduce_into(const ReduceLayout& l, const T* x, typename Op::Acc* acc,
                 const VectorBodies& vec = {}) {
  std::fill(acc, acc + l.n_out, Op::init());
  if (l.elements == 0) return;
  const size_t last = l.dims.size() - 1;
  const uint64_t full0 = l.dims[0];
  const uint64_t len = l.dims[last];
  const bool last_kept = l.reduced[last] == 0;
  const uint64_t lanes_end = last_kept ? len : 0;
  const bool parallel = l.elements >= kReduceParallelMinElements;
  if constexpr (std::is_same_v<T, float> && std::is_same_v<typename Op::Acc, float>) {
    if (vec.rows != nullptr && !last_kept && l.dims.size() <= 2) {
      const uint64_t rows = l.dims.size() == 2 ? full0 : 1;
      if (!parallel) return vec.rows(x, rows, len, acc);
      uint64_t per = std::max<uint64_t>(1, kReduceElementsPerTask / len);
      per = (per + 7) / 8 * 8;
      task_runtime::parallel_for_chunks(rows, per, 1, [&](uint64_t first, uint64_t end) {
        uint64_t a = first * per, b = std::min(rows, end * per);
        vec.rows(x + a * len, b - a, len, acc + a);
      });
      return;
    }
  }
  if (parallel) {
    if (l.dims.size() >= 2 && l.reduced[0] == 0 && full0 >= 2) {
      uint64_t per_index = l.elements / full0;
      uint64_t chunk = std::max<uint64_t>(1, kReduceElementsPerTask / std::max<uint64_t>(per_index, 1));
      task_runtime::parallel_for_chunks(full0, chunk, 1, [&](uint64_t first, uint64_t end) {
        walk<Op>(l, x, acc, first * chunk, std::min(full0, end * chunk), 0, lanes_end, vec);
      });
      return;
    }
    // Lane slices of at least 1 KiB per row, or the strided reads of many
    // small slices cost more than the split gains.
    if (last_kept && len >= 2 * kMinLaneSlice) {
      uint64_t rows = l.elements / len;
      uint64_t chunk =
          std::max<uint64_t>(kMinLaneSlice, kReduceElementsPerTask / std::max<uint64_t>(rows, 1));
      task_runtime::parallel_for_chunks(len, chunk, 1, [&](uint64_t first, uint64_t end) {
        uint64_t lo = first * chunk, hi = std::min(len, end * chunk);
        if (l.dims.size() == 1) walk<Op>(l, x, acc, lo, hi, lo, hi, vec);
        else walk<Op>(l, x, acc, 0, full0, lo, hi, vec);
      });
      return;
    }
  }
  if (l.dims.size() == 1) walk<Op>(l, x, acc, 0, len, 0, lanes_end, vec);
  else walk<Op>(l, x, acc, 0, full0, 0, lanes_end, vec);
}

VectorBodies f32_reduce__scalar(ReduceKind) { return {}; }
VectorBodies f32_reduce__avx2(ReduceKind kind) {
  return {reduce_rows_f32__avx2(kind), reduce_lanes_f32__avx2(kind)};
}

struct ReduceVariant {
  std::string_view name;
  support::IsaTier tier;
  VectorBodies (*bodies)(ReduceKind kind);
};

const ReduceVariant kReduceVariants[] = {
    {"f32_reduce__scalar", support::IsaTier::Scalar, &f32_reduce__scalar},
    {"f32_reduce__avx2", support::IsaTier::Avx2, &f32_reduce__avx2},
};

// The vector bodies of an f32 reduction on this machine (none: scalar).
VectorBodies f32_vector_bodies(ReduceKind kind) { return pick_variant(kReduceVariants).bodies(kind); }

template <class T, ReduceKind K>
void reduce_plain(const ReduceLayout& l, const T* x, T* out) {
  if constexpr (std::is_same_v<T, float>) reduce_into<FloatStep<T, K>>(l, x, out, f32_vector_bodies(K));
  else reduce_into<FloatStep<T, K>>(l, x, out);
  if constexpr (K == ReduceKind::L2) {
    for (uint64_t i = 0; i < l.n_out; ++i) out[i] = std::sqrt(out[i]);
  } else if constexpr (K == ReduceKind::LogSum) {
    for (uint64_t i = 0; i < l.n_out; ++i) out[i] = std::log(out[i]);
  } else if constexpr (K == ReduceKind::Mean) {
    // A division, not a reciprocal product; an empty mean is 0 / 0.
    const T d = static_cast<T>(l.n_red);
    for (uint64_t i = 0; i < l.n_out; ++i) out[i] = out[i] / d;
  }
}

template <class T>
void reduce_float(ReduceKind kind, const T* x, const ReduceLayout& l, T* out) {
  switch (kind) {
    case ReduceKind::Sum: return reduce_plain<T, ReduceKind::Sum>(l, x, out);
    case ReduceKind::Max: return reduce_plain<T, ReduceKind::Max>(l, x, out);
    case ReduceKind::Min: return reduce_plain<T, ReduceKind::Min>(l, x, out);
    case ReduceKind::Prod: return reduce_plain<T, ReduceKind::Prod>(l, x, out);
    case ReduceKind::SumSquare: return reduce_plain<T, ReduceKind::SumSquare>(l, x, out);
    case ReduceKind::L1: return reduce_plain<T, ReduceKind::L1>(l, x, out);
    case ReduceKind::L2: return reduce_plain<T, ReduceKind::L2>(l, x, out);
    case ReduceKind::LogSum: return reduce_plain<T, ReduceKind::LogSum>(l, x, out);
    case ReduceKind::Mean: return reduce_plain<T, ReduceKind::Mean>(l, x, out);
    case ReduceKind::LogSumExp: {
      std::vector<LseAcc<T>> acc(l.n_out);
      reduce_into<LseStep<T>>(l, x, acc.data());
      for (uint64_t i = 0; i < l.n_out; ++i) out[i] = std::log(acc[i].sum) + acc[i].max;
      return;
    }
  }
  support::panic("reduction kind out of range");
}

}  // namespace

ReduceLayout plan_reduce(std::span<const uint64_t> dims, std::span<const uint8_t> mask) {
  DOVRA_ASSERT(dims.size() == mask.size(), "reduction mask must cover every axis");
  ReduceLayout l;
  l.dims.clear();
  for (size_t i = 0; i < dims.size(); ++i) {
    uint8_t r = mask[i] != 0;
    if (r) l.n_red *= dims[i];
    else l.n_out *= dims[i];
    if (dims[i] == 1) continue;
    if (!l.dims.empty() && l.reduced.back() == r) {
      l.dims.back() *= dims[i];
    } else {
      l.dims.push_back(dims[i]);
      l.reduced.push_back(r);
    }
  }
  if (l.dims.empty()) {
    l.dims.push_back(1);
    l.reduced.push_back(0);
  }
  l.elements = l.n_out * l.n_red;
  l.out_stride.assign(l.dims.size(), 0);
  uint64_t stride = 1;
  for (size_t k = l.dims.size(); k-- > 0;) {
    if (l.reduced[k]) continue;
    l.out_stride[k] = stride;
    stride *= l.dims[k];
  }
  return l;
}

std::vector<uint64_t> collect_kept_dims(std::span<const uint64_t> dims,
                                        std::span<const uint8_t> mask) {
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < dims.size(); ++i)
    if (i >= mask.size() || mask[i] == 0) kept.push_back(dims[i]);
  return kept;
}

void reduce_f32(ReduceKind kind, const float* x, const ReduceLayout& layout, float* out) {
  reduce_float<float>(kind, x, layout, out);
}

void reduce_f64(ReduceKind kind, const double* x, const ReduceLayout& layout, double* out) {
  reduce_float<double>(kind, x, layout, out);
}

void reduce_i64(ReduceKind kind, const int64_t* x, const ReduceLayout& layout, int64_t* out) {
  switch (kind) {
    case ReduceKind::Sum: return reduce_into<I64Sum>(layout, x, out);
    case ReduceKind::Prod: return reduce_into<I64Prod>(layout, x, out);
    case ReduceKind::Max: return reduce_into<I64Max>(layout, x, out);
    case ReduceKind::Min: return reduce_into<I64Min>(layout, x, out);
    default: support::panic("integer reductions are Sum, Prod, Max and Min");
  }
}

void reduce_bool(ReduceKind kind, const uint8_t* x, const ReduceLayout& layout, uint8_t* out) {
  switch (kind) {
    case ReduceKind::Max: return reduce_into<BoolAny>(layout, x, out);
    case ReduceKind::Min: return reduce_into<BoolAll>(layout, x, out);
    default: support::panic("boolean reductions are Max and Min");
  }
}

}  // namespace dovra::ep_cpu
