// The constant a Pad writes, converted to the data's element type.
#include <cmath>
#include <cstring>
#include <limits>

#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/pad/pad.hpp"

namespace dovra::ep_cpu {
namespace {

using ir::DataType;

// A decoded value: a float (kind 0), a signed integer (1) or an unsigned
// 64-bit integer (2), as Cast's lanes keep them.
struct Lane {
  int kind = 0;
  double f = 0;
  int64_t i = 0;
  uint64_t u = 0;
};

template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

std::optional<Lane> decode(const uint8_t* p, DataType t) {
  switch (t) {
    case DataType::Float32: return Lane{0, load<float>(p), 0, 0};
    case DataType::Float64: return Lane{0, load<double>(p), 0, 0};
    case DataType::Float16: return Lane{0, f16_to_f32_value(load<uint16_t>(p)), 0, 0};
    case DataType::BFloat16: return Lane{0, bf16_to_f32_value(load<uint16_t>(p)), 0, 0};
    case DataType::Int8: return Lane{1, 0, load<int8_t>(p), 0};
    case DataType::Uint8: return Lane{1, 0, load<uint8_t>(p), 0};
    case DataType::Int16: return Lane{1, 0, load<int16_t>(p), 0};
    case DataType::Uint16: return Lane{1, 0, load<uint16_t>(p), 0};
    case DataType::Int32: return Lane{1, 0, load<int32_t>(p), 0};
    case DataType::Uint32: return Lane{1, 0, load<uint32_t>(p), 0};
    case DataType::Int64: return Lane{1, 0, load<int64_t>(p), 0};
    case DataType::Bool: return Lane{1, 0, p[0] != 0 ? 1 : 0, 0};
    case DataType::Uint64: return Lane{2, 0, 0, load<uint64_t>(p)};
    default: return std::nullopt;
  }
}

// Float to integer: truncation toward zero, saturating, NaN to 0.
template <class T>
T saturate(double v) {
  if (std::isnan(v)) return T{0};
  double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // 2^64 and 2^63 are exact doubles; the maximum itself may not be.
  if (t >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

template <class T>
T to_int(const Lane& l) {
  if (l.kind == 0) return saturate<T>(l.f);
  uint64_t bits = l.kind == 1 ? static_cast<uint64_t>(l.i) : l.u;
  return static_cast<T>(bits);  // two's-complement wrap
}

double to_double(const Lane& l) {
  if (l.kind == 0) return l.f;
  return l.kind == 1 ? static_cast<double>(l.i) : static_cast<double>(l.u);
}

template <class T>
std::vector<uint8_t> bytes_of(T v) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> convert_scalar_element(std::span<const uint8_t> bytes,
                                                           DataType from, DataType to) {
  auto width = ep::fixed_element_size(to);
  if (from == to) {
    if (!width || bytes.size() < *width) return std::nullopt;
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(*width));
  }
  auto from_width = ep::fixed_element_size(from);
  if (!from_width || bytes.size() < *from_width) return std::nullopt;
  std::optional<Lane> lane = decode(bytes.data(), from);
  if (!lane) return std::nullopt;
  const Lane& l = *lane;
  switch (to) {
    case DataType::Float32: return bytes_of(static_cast<float>(to_double(l)));
    case DataType::Float64: return bytes_of(to_double(l));
    case DataType::Float16: return bytes_of(f32_to_f16_value(static_cast<float>(to_double(l))));
    case DataType::BFloat16: return bytes_of(f32_to_bf16_value(static_cast<float>(to_double(l))));
    case DataType::Int8: return bytes_of(to_int<int8_t>(l));
    case DataType::Uint8: return bytes_of(to_int<uint8_t>(l));
    case DataType::Int16: return bytes_of(to_int<int16_t>(l));
    case DataType::Uint16: return bytes_of(to_int<uint16_t>(l));
    case DataType::Int32: return bytes_of(to_int<int32_t>(l));
    case DataType::Uint32: return bytes_of(to_int<uint32_t>(l));
    case DataType::Int64: return bytes_of(to_int<int64_t>(l));
    case DataType::Uint64: return bytes_of(to_int<uint64_t>(l));
    case DataType::Bool: {
      bool nonzero = l.kind == 0 ? l.f != 0.0 : (l.kind == 1 ? l.i != 0 : l.u != 0);
      return bytes_of(static_cast<uint8_t>(nonzero ? 1 : 0));
    }
    default: return std::nullopt;
  }
}

}  // namespace dovra::ep_cpu
