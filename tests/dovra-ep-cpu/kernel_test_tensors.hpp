// Test tensors for the byte-moving kernels: a dtype, dims, strides and the
// raw bytes, with views over them and a call that runs a kernel on them.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu::kernel_test {

using DT = ir::DataType;

struct T {
  DT dtype = DT::Float32;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  std::vector<uint8_t> bytes;
  bool absent = false;  // an omitted optional input
};

// n values drawn uniformly from [lo, hi) by a generator seeded with `seed`.
template <class E>
std::vector<E> uniform_values(size_t n, uint32_t seed, E lo, E hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<E> d(lo, hi);
  std::vector<E> v(n);
  for (E& x : v) x = d(rng);
  return v;
}

inline std::vector<int64_t> row_major(const std::vector<uint64_t>& dims) {
  std::vector<int64_t> s;
  for (uint64_t v : row_major_strides(dims)) s.push_back(static_cast<int64_t>(v));
  return s;
}

template <class E>
T make(DT dtype, std::vector<uint64_t> dims, const std::vector<E>& values) {
  T t{dtype, dims, row_major(dims), {}, false};
  t.bytes.resize(values.size() * sizeof(E));
  if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  return t;
}
inline T f32(std::vector<uint64_t> dims, const std::vector<float>& v) { return make(DT::Float32, dims, v); }
inline T i64(std::vector<uint64_t> dims, const std::vector<int64_t>& v) { return make(DT::Int64, dims, v); }
inline T i32(std::vector<uint64_t> dims, const std::vector<int32_t>& v) { return make(DT::Int32, dims, v); }
inline T boolean(std::vector<uint64_t> dims, const std::vector<uint8_t>& v) { return make(DT::Bool, dims, v); }
inline T absent() { return T{DT::Int64, {}, {}, {}, true}; }

// An output pre-filled with a pattern so unwritten bytes show.
inline T out(DT dtype, std::vector<uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return T{dtype, dims, row_major(dims), std::vector<uint8_t>(n * *ep::fixed_element_size(dtype), 0xAB), false};
}

template <class E>
std::vector<E> values(const T& t) {
  std::vector<E> v(t.bytes.size() / sizeof(E));
  if (!v.empty()) std::memcpy(v.data(), t.bytes.data(), t.bytes.size());
  return v;
}

inline ep::TensorView view(const T& t) {
  if (t.absent) return ep::TensorView::empty(t.dtype);
  static const uint8_t kNoBytes = 0;
  const void* data = t.bytes.empty() ? static_cast<const void*>(&kNoBytes) : t.bytes.data();
  return ep::TensorView::over(t.dtype, t.dims, t.strides, data, t.bytes.size());
}

inline ep::TensorViewMut view_mut(T& t) {
  static uint8_t no_bytes = 0;
  void* data = t.bytes.empty() ? static_cast<void*>(&no_bytes) : t.bytes.data();
  return ep::TensorViewMut::over(t.dtype, t.dims, t.strides, data, t.bytes.size());
}

inline ep::EpResult<void> run(const ep::Kernel& k, const std::vector<const T*>& in, std::vector<T*> outs) {
  std::vector<ep::TensorView> views;
  for (const T* t : in) views.push_back(view(*t));
  std::vector<ep::TensorViewMut> o;
  for (T* t : outs) o.push_back(view_mut(*t));
  return k.execute(views, o);
}

}  // namespace dovra::ep_cpu::kernel_test
