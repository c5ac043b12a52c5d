#include "dovra-ep-cpu/kernels/channel_norm/channel_norm.hpp"

#include <algorithm>
#include <cmath>

#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu {
namespace {

// Below this many elements the work stays on the calling thread.
constexpr uint64_t kChannelNormParallelMinElements = uint64_t{1} << 16;
constexpr uint64_t kChannelNormElementsPerTask = uint64_t{1} << 15;

// Runs body(first, end) over `units` units of `unit_len` elements each,
// split across the task pool when the whole is large.
template <class Body>
void for_units(uint64_t units, uint64_t unit_len, Body&& body) {
  if (units >= 2 && units * unit_len >= kChannelNormParallelMinElements) {
    uint64_t chunk = std::max<uint64_t>(1, kChannelNormElementsPerTask / std::max<uint64_t>(unit_len, 1));
    task_runtime::parallel_for_chunks(units, chunk, 1, [&](uint64_t a, uint64_t b) {
      body(a * chunk, std::min(units, b * chunk));
    });
    return;
  }
  body(uint64_t{0}, units);
}

}  // namespace

template <class T>
void batch_norm_apply(std::span<const T> x, uint64_t channels, uint64_t spatial,
                      std::span<const T> mean, std::span<const T> var, std::span<const T> scale,
                      std::span<const T> bias, T epsilon, std::span<T> y) {
  const uint64_t planes = x.size() / spatial;
  for_units(planes, spatial, [&](uint64_t first, uint64_t end) {
    for (uint64_t k = first; k < end; ++k) {
      const uint64_t c = k % channels;
      const T m = mean[c], s = scale[c], b = bias[c];
      const T den = std::sqrt(var[c] + epsilon);  // the same value for every element
      const T* xp = x.data() + k * spatial;
      T* yp = y.data() + k * spatial;
      for (uint64_t j = 0; j < spatial; ++j) {
        T d = xp[j] - m;
        T q = d / den;
        T p = q * s;
        yp[j] = p + b;
      }
    }
  });
}

template <class T>
void group_norm_apply(std::span<const T> x, uint64_t groups, uint64_t group_channels,
                      uint64_t spatial, bool per_channel, std::span<const T> scale,
                      std::span<const T> bias, T epsilon, std::span<T> y) {
  const uint64_t q = group_channels * spatial;
  const uint64_t blocks = x.size() / q;
  const T count = static_cast<T>(q);
  for_units(blocks, q, [&](uint64_t first, uint64_t end) {
    for (uint64_t k = first; k < end; ++k) {
      const T* xp = x.data() + k * q;
      T* yp = y.data() + k * q;
      T sum = 0;
      for (uint64_t j = 0; j < q; ++j) sum = sum + xp[j];
      const T mean = sum / count;
      T var_sum = 0;
      for (uint64_t j = 0; j < q; ++j) {
        T d = xp[j] - mean;
        T sq = d * d;
        var_sum = var_sum + sq;
      }
      const T inv = T(1) / std::sqrt(var_sum / count + epsilon);
      const uint64_t g = k % groups;
      for (uint64_t c = 0; c < group_channels; ++c) {
        const uint64_t idx = per_channel ? g * group_channels + c : g;
        const T s = scale[idx], b = bias[idx];
        const T* xc = xp + c * spatial;
        T* yc = yp + c * spatial;
        for (uint64_t j = 0; j < spatial; ++j) {
          T n = (xc[j] - mean) * inv;
          T p = n * s;
          yc[j] = p + b;
        }
      }
    }
  });
}

template <class T>
void prelu_apply(std::span<const T> x, std::span<const T> slope, std::span<T> y) {
  for (size_t j = 0; j < x.size(); ++j) {
    const T v = x[j];
    y[j] = v >= T(0) ? v : slope[j] * v;
  }
}

template void batch_norm_apply<float>(std::span<const float>, uint64_t, uint64_t,
                                      std::span<const float>, std::span<const float>,
                                      std::span<const float>, std::span<const float>, float,
                                      std::span<float>);
template void batch_norm_apply<double>(std::span<const double>, uint64_t, uint64_t,
                                       std::span<const double>, std::span<const double>,
                                       std::span<const double>, std::span<const double>, double,
                                       std::span<double>);
template void group_norm_apply<float>(std::span<const float>, uint64_t, uint64_t, uint64_t, bool,
                                      std::span<const float>, std::span<const float>, float,
                                      std::span<float>);
template void group_norm_apply<double>(std::span<const double>, uint64_t, uint64_t, uint64_t,
                                       bool, std::span<const double>, std::span<const double>,
                                       double, std::span<double>);
template void prelu_apply<float>(std::span<const float>, std::span<const float>, std::span<float>);
template void prelu_apply<double>(std::span<const double>, std::span<const double>,
                                  std::span<double>);

}  // namespace dovra::ep_cpu
