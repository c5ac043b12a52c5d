// Host tensors for the reduction, normalisation-operator and Clip kernel
// tests: typed values stored as bytes with row-major strides, views over
// them, outputs pre-filled with 0xff so unwritten elements show, and kernels
// built through the CPU provider's registry at a given opset.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu::test_tensors {

using DT = ir::DataType;
using Attr = ir::AttributeValue;
using Attrs = std::map<std::string, Attr>;

inline uint64_t count_of(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

inline std::vector<int64_t> row_major(const std::vector<uint64_t>& dims) {
  std::vector<int64_t> s(dims.size());
  int64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    s[i] = acc;
    acc *= static_cast<int64_t>(dims[i]);
  }
  return s;
}

inline size_t width_of(DT t) {
  switch (t) {
    case DT::Float64: case DT::Int64: case DT::Uint64: return 8;
    case DT::Float32: case DT::Int32: case DT::Uint32: return 4;
    case DT::Float16: case DT::BFloat16: case DT::Int16: case DT::Uint16: return 2;
    default: return 1;
  }
}

struct HostTensor {
  DT dtype = DT::Float32;
  std::vector<uint64_t> dims;
  std::vector<int64_t> strides;
  std::vector<uint8_t> bytes;

  ep::TensorView view() const {
    return ep::TensorView::over(dtype, dims, strides, bytes.data(), bytes.size());
  }
  ep::TensorViewMut view_mut() {
    return ep::TensorViewMut::over(dtype, dims, strides, bytes.data(), bytes.size());
  }
  // Element i in storage order, widened to double.
  double at(size_t i) const {
    const uint8_t* p = bytes.data() + i * width_of(dtype);
    auto get = [&](auto v) { std::memcpy(&v, p, sizeof(v)); return v; };
    switch (dtype) {
      case DT::Float32: return get(float{});
      case DT::Float64: return get(double{});
      case DT::Float16: return f16_to_f32_value(get(uint16_t{}));
      case DT::BFloat16: return bf16_to_f32_value(get(uint16_t{}));
      case DT::Int8: return get(int8_t{});
      case DT::Uint8: case DT::Bool: return get(uint8_t{});
      case DT::Int16: return get(int16_t{});
      case DT::Uint16: return get(uint16_t{});
      case DT::Int32: return get(int32_t{});
      case DT::Uint32: return get(uint32_t{});
      case DT::Int64: return static_cast<double>(get(int64_t{}));
      case DT::Uint64: return static_cast<double>(get(uint64_t{}));
      default: return 0;
    }
  }
  std::vector<double> values() const {
    std::vector<double> v(count_of(dims));
    for (size_t i = 0; i < v.size(); ++i) v[i] = at(i);
    return v;
  }
  template <class T>
  T raw(size_t i) const {
    T v;
    std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
    return v;
  }
};

// Values given as doubles, stored in `dtype` (half types rounded to nearest).
inline HostTensor tensor(DT dtype, std::vector<uint64_t> dims, const std::vector<double>& values) {
  HostTensor t{dtype, dims, row_major(dims), {}};
  const size_t w = width_of(dtype);
  t.bytes.assign(std::max<size_t>(values.size() * w, 1), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    uint8_t* p = t.bytes.data() + i * w;
    auto put = [&](auto v) { std::memcpy(p, &v, sizeof(v)); };
    const double x = values[i];
    switch (dtype) {
      case DT::Float32: put(static_cast<float>(x)); break;
      case DT::Float64: put(x); break;
      case DT::Float16: put(f32_to_f16_value(static_cast<float>(x))); break;
      case DT::BFloat16: put(f32_to_bf16_value(static_cast<float>(x))); break;
      case DT::Int8: put(static_cast<int8_t>(x)); break;
      case DT::Uint8: case DT::Bool: put(static_cast<uint8_t>(x)); break;
      case DT::Int16: put(static_cast<int16_t>(x)); break;
      case DT::Uint16: put(static_cast<uint16_t>(x)); break;
      case DT::Int32: put(static_cast<int32_t>(x)); break;
      case DT::Uint32: put(static_cast<uint32_t>(x)); break;
      case DT::Int64: put(static_cast<int64_t>(x)); break;
      case DT::Uint64: put(static_cast<uint64_t>(x)); break;
      default: break;
    }
  }
  return t;
}

inline HostTensor i64_tensor(std::vector<uint64_t> dims, const std::vector<int64_t>& values) {
  HostTensor t{DT::Int64, dims, row_major(dims), {}};
  t.bytes.assign(std::max<size_t>(values.size() * 8, 1), 0);
  if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), values.size() * 8);
  return t;
}

// An output whose bytes are all 0xff (NaN for the float types).
inline HostTensor output(DT dtype, std::vector<uint64_t> dims) {
  HostTensor t{dtype, dims, row_major(dims), {}};
  t.bytes.assign(std::max<size_t>(count_of(dims) * width_of(dtype), 1), 0xff);
  return t;
}

inline std::unique_ptr<ep::Kernel> try_build(const char* op, Attrs attrs, uint64_t opset,
                                             std::string* error = nullptr) {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.attributes = std::move(attrs);
  auto k = provider->create_kernel(node, {}, opset);
  if (k.is_err()) {
    if (error) *error = k.error().display();
    return nullptr;
  }
  return std::move(k).value();
}

inline std::unique_ptr<ep::Kernel> build(const char* op, Attrs attrs = {}, uint64_t opset = 18) {
  std::string error;
  auto k = try_build(op, std::move(attrs), opset, &error);
  EXPECT_NE(k, nullptr) << op << ": " << error;
  return k;
}

inline ep::EpResult<void> run(const ep::Kernel& k, std::vector<const HostTensor*> in,
                              HostTensor& out) {
  std::vector<ep::TensorView> views;
  for (const HostTensor* t : in) views.push_back(t ? t->view() : ep::TensorView::empty(DT::Float32));
  ep::TensorViewMut o = out.view_mut();
  return k.execute(views, std::span<ep::TensorViewMut>(&o, 1));
}

// The kernel-failure text of a failed run, or "ok".
inline std::string outcome(const ep::EpResult<void>& r) {
  return r.is_ok() ? std::string("ok") : r.error().display();
}

inline Attr ints(std::vector<int64_t> v) { return Attr{std::move(v)}; }
inline Attr one_int(int64_t v) { return Attr{v}; }
inline Attr one_float(float v) { return Attr{v}; }

struct TierCap {
  explicit TierCap(support::IsaTier t) { support::set_isa_cap_for_testing(t); }
  ~TierCap() { support::clear_isa_cap_for_testing(); }
};

}  // namespace dovra::ep_cpu::test_tensors
