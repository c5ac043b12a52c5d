#include "dovra-ep-cpu/kernels/clip/clip.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

#include <algorithm>

namespace dovra::ep_cpu {

void clip_f32__scalar(const float* in, float* out, uint64_t n, float lower, float upper) {
  for (uint64_t i = 0; i < n; ++i) out[i] = clip_f32_value(in[i], lower, upper);
}

std::span<const ClipVariant> clip_variants() {
  static constexpr ClipVariant variants[] = {
      {"f32_clip__scalar", support::IsaTier::Scalar, &clip_f32__scalar},
      {"f32_clip__avx2", support::IsaTier::Avx2, &clip_f32__avx2},
  };
  return variants;
}

void clip_f32_slice(std::span<const float> in, std::span<float> out, float lower, float upper) {
  const uint64_t n = std::min(in.size(), out.size());
  pick_variant(clip_variants()).clip_f32(in.data(), out.data(), n, lower, upper);
}

}  // namespace dovra::ep_cpu
