// Channel-wise normalisation and PRelu on row-major buffers, in f32 or f64.
//
// Each element's arithmetic is a fixed sequence of single roundings (no fused
// multiply-add, no precomputed reciprocal where the formula divides), so a
// block computes the same bits whichever thread runs it.
#pragma once

#include <cstdint>
#include <span>

namespace dovra::ep_cpu {

// y[i] = ((x[i] - mean[c]) / sqrt(var[c] + eps)) * scale[c] + bias[c] with
// c = (i / spatial) mod channels.
template <class T>
void batch_norm_apply(std::span<const T> x, uint64_t channels, uint64_t spatial,
                      std::span<const T> mean, std::span<const T> var, std::span<const T> scale,
                      std::span<const T> bias, T epsilon, std::span<T> y);

// Normalises every block of group_channels * spatial consecutive elements
// with its own mean and population variance (each summed in order), block k
// belonging to group k mod groups. Scale and bias are indexed by the group,
// or by the element's channel when `per_channel` holds. Instance
// normalisation is the case of one channel per group.
template <class T>
void group_norm_apply(std::span<const T> x, uint64_t groups, uint64_t group_channels,
                      uint64_t spatial, bool per_channel, std::span<const T> scale,
                      std::span<const T> bias, T epsilon, std::span<T> y);

// y[j] = x[j] when x[j] >= 0, else slope[j] * x[j]; y may alias x.
template <class T>
void prelu_apply(std::span<const T> x, std::span<const T> slope, std::span<T> y);

}  // namespace dovra::ep_cpu
