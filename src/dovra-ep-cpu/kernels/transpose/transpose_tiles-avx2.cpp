// 4-byte elements through 8 x 8 register transposes; other widths and the
// ragged tile edges take the scalar body.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/kernels/transpose/transpose_tiles.hpp"

namespace dovra::ep_cpu {
namespace {

constexpr uint64_t kTile = 64;

// dst row q (stride dst_stride floats) = src column q of the 8 x 8 block.
__attribute__((target("avx2"))) void block8x8(const float* src, uint64_t src_stride, float* dst,
                                              uint64_t dst_stride) {
  __m256 r0 = _mm256_loadu_ps(src + 0 * src_stride), r1 = _mm256_loadu_ps(src + 1 * src_stride);
  __m256 r2 = _mm256_loadu_ps(src + 2 * src_stride), r3 = _mm256_loadu_ps(src + 3 * src_stride);
  __m256 r4 = _mm256_loadu_ps(src + 4 * src_stride), r5 = _mm256_loadu_ps(src + 5 * src_stride);
  __m256 r6 = _mm256_loadu_ps(src + 6 * src_stride), r7 = _mm256_loadu_ps(src + 7 * src_stride);
  __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(dst + 0 * dst_stride, _mm256_permute2f128_ps(s0, s4, 0x20));
  _mm256_storeu_ps(dst + 1 * dst_stride, _mm256_permute2f128_ps(s1, s5, 0x20));
  _mm256_storeu_ps(dst + 2 * dst_stride, _mm256_permute2f128_ps(s2, s6, 0x20));
  _mm256_storeu_ps(dst + 3 * dst_stride, _mm256_permute2f128_ps(s3, s7, 0x20));
  _mm256_storeu_ps(dst + 4 * dst_stride, _mm256_permute2f128_ps(s0, s4, 0x31));
  _mm256_storeu_ps(dst + 5 * dst_stride, _mm256_permute2f128_ps(s1, s5, 0x31));
  _mm256_storeu_ps(dst + 6 * dst_stride, _mm256_permute2f128_ps(s2, s6, 0x31));
  _mm256_storeu_ps(dst + 7 * dst_stride, _mm256_permute2f128_ps(s3, s7, 0x31));
}

}  // namespace

__attribute__((target("avx2"))) void tile_rows__avx2(const std::byte* src_bytes,
                                                     std::byte* dst_bytes, uint64_t rows,
                                                     uint64_t cols, uint64_t width,
                                                     uint64_t first_row, uint64_t last_row) {
  if (width != 4) return tile_rows__scalar(src_bytes, dst_bytes, rows, cols, width, first_row, last_row);
  // Element bytes are moved bit for bit: the float type is only a lane.
  const auto* src = reinterpret_cast<const float*>(src_bytes);
  auto* dst = reinterpret_cast<float*>(dst_bytes);
  auto copy_one = [&](uint64_t i, uint64_t j) {
    std::memcpy(dst + (i - first_row) * rows + j, src + j * cols + i, 4);
  };
  for (uint64_t i0 = first_row; i0 < last_row; i0 += kTile) {
    uint64_t i1 = std::min(i0 + kTile, last_row);
    for (uint64_t j0 = 0; j0 < rows; j0 += kTile) {
      uint64_t j1 = std::min(j0 + kTile, rows);
      uint64_t i = i0;
      for (; i + 8 <= i1; i += 8) {
        uint64_t j = j0;
        for (; j + 8 <= j1; j += 8)
          block8x8(src + j * cols + i, cols, dst + (i - first_row) * rows + j, rows);
        for (uint64_t q = i; q < i + 8; ++q)
          for (uint64_t jj = j; jj < j1; ++jj) copy_one(q, jj);
      }
      for (; i < i1; ++i)
        for (uint64_t j = j0; j < j1; ++j) copy_one(i, j);
    }
  }
}

}  // namespace dovra::ep_cpu
