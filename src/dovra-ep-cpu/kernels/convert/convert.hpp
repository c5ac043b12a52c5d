// Half-precision and bfloat16 conversions that kernels computing in f32 use
// on their inputs and outputs.
//
// Every variant gives bit-identical results: widening is exact and quiets a
// NaN while keeping its payload; narrowing rounds to nearest, ties to even,
// overflows to infinity and keeps a NaN's top payload bits with the quiet
// bit set (bfloat16: bit 0x40 of the high half). The bulk entry points pick
// the best variant once per call from the ISA tier.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {

// Single values.
float f16_to_f32_value(uint16_t bits);
uint16_t f32_to_f16_value(float v);
float bf16_to_f32_value(uint16_t bits);
uint16_t f32_to_bf16_value(float v);

// Bulk conversions; `out` has the length of `in`.
void f16_slice_to_f32(std::span<const uint16_t> in, std::span<float> out);
void f32_slice_to_f16(std::span<const float> in, std::span<uint16_t> out);
void bf16_slice_to_f32(std::span<const uint16_t> in, std::span<float> out);
void f32_slice_to_bf16(std::span<const float> in, std::span<uint16_t> out);

// An owned f32 list narrowed into a new list of 16-bit patterns of the same
// length; the source is released. Empty in, empty out, nothing allocated.
std::vector<uint16_t> f32_vec_to_f16(std::vector<float> values);
std::vector<uint16_t> f32_vec_to_bf16(std::vector<float> values);
// The widening the other way, exact.
std::vector<float> f16_vec_to_f32(const std::vector<uint16_t>& bits);
std::vector<float> bf16_vec_to_f32(const std::vector<uint16_t>& bits);

// One body of the family, with the tier it needs. Tests run every variant
// the machine supports against the scalar one.
struct ConvertVariant {
  std::string_view name;
  support::IsaTier tier;
  void (*f16_to_f32)(const uint16_t* in, float* out, uint64_t n);
  void (*f32_to_f16)(const float* in, uint16_t* out, uint64_t n);
  void (*bf16_to_f32)(const uint16_t* in, float* out, uint64_t n);
  void (*f32_to_bf16)(const float* in, uint16_t* out, uint64_t n);
};

std::span<const ConvertVariant> convert_variants();
// Whether the picked conversions are a vector body (AVX2 + F16C).
bool vector_half_conversions();

// The scalar bodies (the reference) and the AVX2 + F16C bodies.
void f16_to_f32__scalar(const uint16_t* in, float* out, uint64_t n);
void f32_to_f16__scalar(const float* in, uint16_t* out, uint64_t n);
void bf16_to_f32__scalar(const uint16_t* in, float* out, uint64_t n);
void f32_to_bf16__scalar(const float* in, uint16_t* out, uint64_t n);
void f16_to_f32__avx2(const uint16_t* in, float* out, uint64_t n);
void f32_to_f16__avx2(const float* in, uint16_t* out, uint64_t n);
void bf16_to_f32__avx2(const uint16_t* in, float* out, uint64_t n);
void f32_to_bf16__avx2(const float* in, uint16_t* out, uint64_t n);

}  // namespace dovra::ep_cpu
