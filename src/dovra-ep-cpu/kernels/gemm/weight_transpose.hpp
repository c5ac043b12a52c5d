// Row-major transposition of weights: D[c, r] from S[r, c], for 32-bit and
// 16-bit elements (16-bit patterns are copied unchanged). The destination
// is cut into about one chunk of whole rows per pool thread; inside a chunk
// 64 source rows at a time stay in cache while its destination rows fill.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace dovra::ep_cpu::gemm {

// `len` must equal rows * cols (a fault otherwise); an empty source gives an
// empty copy.
std::shared_ptr<const std::vector<float>> transpose_row_major_f32(const float* src, uint64_t len,
                                                                  uint64_t rows, uint64_t cols);
std::shared_ptr<const std::vector<uint16_t>> transpose_row_major_u16(const uint16_t* src,
                                                                     uint64_t len, uint64_t rows,
                                                                     uint64_t cols);

// The transpose of a weight as a shared copy: nothing when rows·cols
// overflows or differs from the source length (the caller then keeps the
// weight as it is), an empty copy for an empty source.
std::optional<std::shared_ptr<const std::vector<float>>> transposed_weight_arc(std::span<const float> src,
                                                                              uint64_t rows, uint64_t cols);

}  // namespace dovra::ep_cpu::gemm
