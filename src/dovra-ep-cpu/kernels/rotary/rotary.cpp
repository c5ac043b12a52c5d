#include "dovra-ep-cpu/kernels/rotary/rotary.hpp"

#include <algorithm>

#include "dovra-ep-cpu/pick_variant.hpp"

namespace dovra::ep_cpu {

void f32_rotary_row__scalar(const RotaryRow& r) {
  for (uint64_t i = 0; i < r.half; ++i) rotate_rotary_pair(r, i);
  std::copy(r.x + 2 * r.half, r.x + r.head_size, r.y + 2 * r.half);
}

namespace {

const RotaryVariant kRotaryVariants[] = {
    {"f32_rotary_row__scalar", support::IsaTier::Scalar, &f32_rotary_row__scalar},
    {"f32_rotary_row__avx2", support::IsaTier::Avx2, &f32_rotary_row__avx2},
};

}  // namespace

std::span<const RotaryVariant> rotary_variants() { return kRotaryVariants; }

const RotaryVariant& rotary_body() { return pick_variant(kRotaryVariants); }

}  // namespace dovra::ep_cpu
