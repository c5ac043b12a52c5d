#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/pick_variant.hpp"

#include <bit>

#include "dovra-support/half.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr uint32_t kF32QuietBit = 0x00400000u;

bool is_nan_bits(uint32_t u) { return (u & 0x7fffffffu) > 0x7f800000u; }

const ConvertVariant kConvertVariants[] = {
    {"half_convert__scalar", support::IsaTier::Scalar, f16_to_f32__scalar, f32_to_f16__scalar,
     bf16_to_f32__scalar, f32_to_bf16__scalar},
    {"half_convert__avx2", support::IsaTier::Avx2, f16_to_f32__avx2, f32_to_f16__avx2, bf16_to_f32__avx2,
     f32_to_bf16__avx2},
};

const ConvertVariant& best_variant() {
  return pick_variant(kConvertVariants);
}

void check_lengths(size_t in, size_t out) {
  DOVRA_ASSERT(in == out, "conversion output length differs from its input");
}

}  // namespace

float f16_to_f32_value(uint16_t bits) {
  uint32_t u = std::bit_cast<uint32_t>(support::f16_to_f32(bits));
  if (is_nan_bits(u)) u |= kF32QuietBit;  // as the hardware conversion does
  return std::bit_cast<float>(u);
}

uint16_t f32_to_f16_value(float v) { return support::f32_to_f16(v); }

float bf16_to_f32_value(uint16_t bits) {
  uint32_t u = static_cast<uint32_t>(bits) << 16;
  if (is_nan_bits(u)) u |= kF32QuietBit;
  return std::bit_cast<float>(u);
}

uint16_t f32_to_bf16_value(float v) { return support::f32_to_bf16(v); }

void f16_to_f32__scalar(const uint16_t* in, float* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = f16_to_f32_value(in[i]);
}
void f32_to_f16__scalar(const float* in, uint16_t* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = f32_to_f16_value(in[i]);
}
void bf16_to_f32__scalar(const uint16_t* in, float* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = bf16_to_f32_value(in[i]);
}
void f32_to_bf16__scalar(const float* in, uint16_t* out, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) out[i] = f32_to_bf16_value(in[i]);
}

std::span<const ConvertVariant> convert_variants() { return kConvertVariants; }

bool vector_half_conversions() { return picks_vector_body(convert_variants()); }

void f16_slice_to_f32(std::span<const uint16_t> in, std::span<float> out) {
  check_lengths(in.size(), out.size());
  best_variant().f16_to_f32(in.data(), out.data(), in.size());
}
void f32_slice_to_f16(std::span<const float> in, std::span<uint16_t> out) {
  check_lengths(in.size(), out.size());
  best_variant().f32_to_f16(in.data(), out.data(), in.size());
}
void bf16_slice_to_f32(std::span<const uint16_t> in, std::span<float> out) {
  check_lengths(in.size(), out.size());
  best_variant().bf16_to_f32(in.data(), out.data(), in.size());
}
void f32_slice_to_bf16(std::span<const float> in, std::span<uint16_t> out) {
  check_lengths(in.size(), out.size());
  best_variant().f32_to_bf16(in.data(), out.data(), in.size());
}

std::vector<uint16_t> f32_vec_to_f16(std::vector<float> values) {
  std::vector<uint16_t> bits(values.size());
  if (!values.empty()) f32_slice_to_f16(values, bits);
  return bits;
}

std::vector<uint16_t> f32_vec_to_bf16(std::vector<float> values) {
  std::vector<uint16_t> bits(values.size());
  if (!values.empty()) f32_slice_to_bf16(values, bits);
  return bits;
}

std::vector<float> f16_vec_to_f32(const std::vector<uint16_t>& bits) {
  std::vector<float> values(bits.size());
  if (!bits.empty()) f16_slice_to_f32(bits, values);
  return values;
}

std::vector<float> bf16_vec_to_f32(const std::vector<uint16_t>& bits) {
  std::vector<float> values(bits.size());
  if (!bits.empty()) bf16_slice_to_f32(bits, values);
  return values;
}

}  // namespace dovra::ep_cpu
