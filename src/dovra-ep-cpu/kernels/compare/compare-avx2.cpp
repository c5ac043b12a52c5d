// AVX2 body of the f32 comparisons: 32 lanes per step packed down to 0/1
// bytes; the tail goes to the scalar body.
#include <immintrin.h>

#include "dovra-ep-cpu/kernels/compare/compare.hpp"

namespace dovra::ep_cpu {
namespace {

#define DOVRA_AVX2 __attribute__((target("avx2")))

// Ordered, non-signalling predicates: false whenever a lane holds a NaN.
template <int kPredicate>
DOVRA_AVX2 void compare_blocks(const float* a, const float* b, uint64_t b_step, uint8_t* out,
                               uint64_t n, uint64_t& done) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i one = _mm256_set1_epi8(1);
  const __m256 scalar = _mm256_set1_ps(b[0]);
  uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i m[4];
    for (int k = 0; k < 4; ++k) {
      __m256 x = _mm256_loadu_ps(a + i + 8 * k);
      __m256 y = b_step == 0 ? scalar : _mm256_loadu_ps(b + i + 8 * k);
      m[k] = _mm256_castps_si256(_mm256_cmp_ps(x, y, kPredicate));
    }
    // Saturating packs keep -1 and 0; the lane shuffle undoes their
    // 128-bit interleave.
    __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(m[0], m[1]), _mm256_packs_epi32(m[2], m[3]));
    p = _mm256_permutevar8x32_epi32(p, order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_and_si256(p, one));
  }
  done = i;
}

}  // namespace

DOVRA_AVX2 void f32_compare__avx2(CompareOp op, const float* a, const float* b, uint64_t b_step,
                                  uint8_t* out, uint64_t n) {
  // The broadcast operand is read before the first block: an empty pair
  // (whose buffers may be null) must not get that far.
  if (n == 0) return;
  uint64_t done = 0;
  switch (op) {
    case CompareOp::Equal: compare_blocks<_CMP_EQ_OQ>(a, b, b_step, out, n, done); break;
    case CompareOp::Greater: compare_blocks<_CMP_GT_OQ>(a, b, b_step, out, n, done); break;
    case CompareOp::GreaterOrEqual: compare_blocks<_CMP_GE_OQ>(a, b, b_step, out, n, done); break;
    case CompareOp::Less: compare_blocks<_CMP_LT_OQ>(a, b, b_step, out, n, done); break;
    case CompareOp::LessOrEqual: compare_blocks<_CMP_LE_OQ>(a, b, b_step, out, n, done); break;
  }
  f32_compare__scalar(op, a + done, b + done * b_step, b_step, out + done, n - done);
}

}  // namespace dovra::ep_cpu
