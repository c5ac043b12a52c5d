// The rotation of one attention head row by a rotary position embedding:
// the first 2 * half features turn by the angles whose cosines and sines the
// cache row holds, the rest of the head is copied.
//
// Interleaved: pairs (x[2i], x[2i+1]); half-split: pairs (x[i], x[half+i]).
// Each product is rounded to f32 before the subtraction or addition (no fused
// multiply-add), so the vector body gives the scalar body's bits.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

struct RotaryRow {
  const float* x;    // head_size input values
  float* y;          // head_size output values
  const float* cos;  // half values
  const float* sin;  // half values
  uint64_t half = 0;
  uint64_t head_size = 0;
  bool interleaved = false;
};

// Pair i of the row; both bodies finish their rows with it.
inline void rotate_rotary_pair(const RotaryRow& r, uint64_t i) {
  const uint64_t a = r.interleaved ? 2 * i : i, b = r.interleaved ? 2 * i + 1 : r.half + i;
  const float x0 = r.x[a], x1 = r.x[b];
  const float p0 = x0 * r.cos[i], p1 = x1 * r.sin[i];
  const float p2 = x0 * r.sin[i], p3 = x1 * r.cos[i];
  r.y[a] = p0 - p1;
  r.y[b] = p2 + p3;
}

void f32_rotary_row__scalar(const RotaryRow& row);
void f32_rotary_row__avx2(const RotaryRow& row);

struct RotaryVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*rotate)(const RotaryRow& row);
};

std::span<const RotaryVariant> rotary_variants();
// The body the ISA tier allows.
const RotaryVariant& rotary_body();

}  // namespace dovra::ep_cpu
