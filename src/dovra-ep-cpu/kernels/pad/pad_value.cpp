// The constant a Pad writes, converted to the data's element type.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "dovra-ep-cpu/element_types.hpp"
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
T load_pad_value(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

std::optional<Lane> decode(const uint8_t* p, DataType t) {
  if (t == DataType::Bool) return Lane{1, 0, p[0] != 0 ? 1 : 0, 0};
  std::optional<Lane> lane;
  visit_numeric_type(t, [&](auto e) {
    using E = decltype(e);
    using S = typename E::Stored;
    S v = load_pad_value<S>(p);
    if constexpr (std::is_floating_point_v<typename E::Acc>)
      lane = Lane{0, static_cast<double>(E::widen(v)), 0, 0};
    else if constexpr (std::is_same_v<S, uint64_t>)
      lane = Lane{2, 0, 0, v};
    else
      lane = Lane{1, 0, static_cast<int64_t>(v), 0};
  });
  return lane;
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
  if (to == DataType::Bool) {
    bool nonzero = l.kind == 0 ? l.f != 0.0 : (l.kind == 1 ? l.i != 0 : l.u != 0);
    return bytes_of(static_cast<uint8_t>(nonzero ? 1 : 0));
  }
  std::optional<std::vector<uint8_t>> out;
  visit_numeric_type(to, [&](auto e) {
    using E = decltype(e);
    using A = typename E::Acc;
    if constexpr (std::is_floating_point_v<A>)
      out = bytes_of(E::narrow(static_cast<A>(to_double(l))));
    else
      out = bytes_of(to_int<typename E::Stored>(l));
  });
  return out;
}

}  // namespace dovra::ep_cpu
