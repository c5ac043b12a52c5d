#include "dovra-ep-cpu/kernels/gemm/weight_transpose.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dovra-ep-cpu/kernels/gemm/pool.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::ep_cpu::gemm {
namespace {

constexpr uint64_t kSourceRowBlock = 64;

template <class T>
std::shared_ptr<const std::vector<T>> transpose(const T* src, uint64_t len, uint64_t rows,
                                                uint64_t cols) {
  uint64_t total = 0;
  if (__builtin_mul_overflow(rows, cols, &total) || total != len)
    support::panic(fmt::format("transpose_row_major: source length {} does not match [{}, {}]",
                               len, rows, cols));
  auto out = std::make_shared<std::vector<T>>(len);
  if (len == 0) return out;
  T* dst = out->data();
  uint64_t per_chunk = std::max<uint64_t>(1, div_ceil(cols, pool_threads()));
  pool_for(div_ceil(cols, per_chunk), [&](uint64_t q) {
    uint64_t j0 = q * per_chunk, j1 = std::min(cols, j0 + per_chunk);
    for (uint64_t b0 = 0; b0 < rows; b0 += kSourceRowBlock) {
      uint64_t b1 = std::min(rows, b0 + kSourceRowBlock);
      for (uint64_t j = j0; j < j1; ++j)
        for (uint64_t i = b0; i < b1; ++i) dst[j * rows + i] = src[i * cols + j];
    }
  });
  return out;
}

}  // namespace

std::shared_ptr<const std::vector<float>> transpose_row_major_f32(const float* src, uint64_t len,
                                                                  uint64_t rows, uint64_t cols) {
  return transpose(src, len, rows, cols);
}

std::shared_ptr<const std::vector<uint16_t>> transpose_row_major_u16(const uint16_t* src,
                                                                     uint64_t len, uint64_t rows,
                                                                     uint64_t cols) {
  return transpose(src, len, rows, cols);
}

std::optional<std::shared_ptr<const std::vector<float>>> transposed_weight_arc(std::span<const float> src,
                                                                              uint64_t rows, uint64_t cols) {
  uint64_t total = 0;
  if (__builtin_mul_overflow(rows, cols, &total) || total != src.size()) return std::nullopt;
  return transpose_row_major_f32(src.data(), src.size(), rows, cols);
}

}  // namespace dovra::ep_cpu::gemm
