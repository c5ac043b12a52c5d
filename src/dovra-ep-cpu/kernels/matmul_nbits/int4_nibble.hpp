// The nibble-layout 4-bit GEMV, for processors with AVX2 but no byte
// dot-product instructions. The weights stay in natural nibble order; the
// activation is rearranged instead: quantised per block to i8 codes held as
// 16-bit values, and inside every group of 2L elements (L = 8 for blocks of
// 16, else 16) the even elements come first and the odd ones second. Byte p
// of a block then meets its low-nibble activation at
// ((p >> s) << (s + 1)) + (p & (L - 1)) (s = log2 L) and its high-nibble one
// L further on, so contiguous bytes multiply contiguous runs with 16-bit
// multiply-adds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dovra::ep_cpu::nbits {

struct NibbleActivation {
  std::vector<int16_t> values;      // k_blocks * bs, grouped as above; 0 at or past K
  std::vector<int32_t> block_sums;  // sum of each block's codes
  std::vector<float> scales;        // each block's activation scale
  // The same codes as bytes for byte multiply-adds (bs >= 32; empty for 16):
  // 32-element groups taken in pairs, each pair of 64 bytes holding the even
  // elements of both groups and then their odd elements, so the low nibbles
  // of 32 weight bytes meet one contiguous 32-byte run and the high nibbles
  // the next. A last unpaired group holds its evens, then its odds.
  std::vector<int8_t> bytes;
};

// Where element e of the padded row (`padded` elements) sits in `bytes`.
uint64_t nibble_byte_position(uint64_t e, uint64_t padded);

// x holds K values; padded = k_blocks * bs. bs = 0 is an internal fault.
NibbleActivation quantize_nibble_activation(std::span<const float> x, uint64_t k,
                                            uint64_t padded, uint64_t bs);

struct NibbleEnv {
  const NibbleActivation* activation = nullptr;
  std::span<const uint8_t> weights;  // column n at n * k_blocks * bs / 2
  std::span<const float> scales;     // n * k_blocks + i
  std::optional<std::span<const uint8_t>> zero_points;  // ceil(k_blocks / 2) bytes a column
  uint64_t k_blocks = 0;
  uint64_t bs = 0;
};

// Row-range body. Sizes that disagree stop it with an internal fault whose
// text says which.
void int4_nibble_gemv(const NibbleEnv& env, uint64_t first_column, std::span<float> out,
                      uint64_t count);

// The column's zero-point bytes; none without zero points.
std::span<const uint8_t> nibble_zero_point_row(uint64_t column, uint64_t zero_row,
                                               const std::optional<std::span<const uint8_t>>& zp);

// The integer dot of one block: sum of code * value over both nibbles.
int32_t int4_nibble_block_dot_scalar(const uint8_t* bytes, const int16_t* values, uint64_t bs);
int32_t int4_nibble_block_dot_avx2(const uint8_t* bytes, const int16_t* values, uint64_t bs);

// The scalar loop, the AVX2 kernel (blocks four at a time into four lanes,
// then the rest one by one) and the kernel's plain C++ twin. Columns
// [first, first + count), sizes already checked.
void int4_nibble_gemv_scalar(const NibbleEnv& env, uint64_t first, float* out, uint64_t count);
void int4_nibble_gemv_avx2(const NibbleEnv& env, uint64_t first, float* out, uint64_t count);
void int4_nibble_gemv_lanes4(const NibbleEnv& env, uint64_t first, float* out, uint64_t count);

}  // namespace dovra::ep_cpu::nbits
