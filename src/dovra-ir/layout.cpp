#include "dovra-ir/layout.hpp"

#include <algorithm>
#include <array>

namespace dovra::ir {

std::vector<uint64_t> contiguous_strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> strides(dims.size());
  uint64_t running = 1;
  // Unsigned products wrap by definition; callers check element counts first.
  for (size_t i = dims.size(); i-- > 0;) {
    strides[i] = running;
    running *= dims[i];
  }
  return strides;
}

namespace Layout {
std::vector<int64_t> effective_strides(const TensorLayout& layout, std::span<const uint64_t> dims) {
  if (layout.strides) return *layout.strides;
  std::vector<uint64_t> row_major = contiguous_strides(dims);
  return std::vector<int64_t>(row_major.begin(), row_major.end());
}
}  // namespace Layout

support::Result<std::vector<uint64_t>, IrError> broadcast_shapes(std::span<const uint64_t> a,
                                                                 std::span<const uint64_t> b) {
  size_t rank = std::max(a.size(), b.size());
  std::vector<uint64_t> out(rank);
  for (size_t k = 0; k < rank; ++k) {  // k counts axes from the last one
    uint64_t x = k < a.size() ? a[a.size() - 1 - k] : 1;
    uint64_t extent = x;
    if (k < b.size()) {
      uint64_t y = b[b.size() - 1 - k];
      if (y != x && y != 1) {
        if (x != 1)
          return support::err(IrError{IrError::BroadcastIncompatible{
              std::vector<uint64_t>(a.begin(), a.end()), std::vector<uint64_t>(b.begin(), b.end())}});
        extent = y;
      }
    }
    out[rank - 1 - k] = extent;
  }
  return out;
}

namespace {

struct StrideExtent {
  uint64_t stride;  // absolute value
  uint64_t extent;
};

// The pairs are sorted by stride; each stride must equal the size of the block
// that the axes before it span (1 for the first), so together they tile it.
template <class It>
bool tiles_one_block(It first, It last) {
  uint64_t block = 1;
  for (It it = first; it != last; ++it) {
    if (it->stride != block) return false;
    // A block past 2^64 elements cannot equal any stride.
    if (__builtin_mul_overflow(block, it->extent, &block)) return std::next(it) == last;
  }
  return true;
}

bool is_row_major(std::span<const uint64_t> dims, std::span<const int64_t> strides) {
  uint64_t expected = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    if (dims[i] == 0 || strides[i] != static_cast<int64_t>(expected)) return false;
    expected *= dims[i];
  }
  return true;
}

uint64_t abs_stride(int64_t s) {
  return s < 0 ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
}

}  // namespace

bool is_dense_layout(std::span<const uint64_t> dims, std::span<const int64_t> strides) {
  if (dims.size() != strides.size()) return false;
  if (is_row_major(dims, strides)) return true;

  // Axes of extent 0 or 1 never move the address; only the rest must tile.
  constexpr size_t kInline = 8;
  std::array<StrideExtent, kInline> small;
  std::vector<StrideExtent> large;
  size_t counted = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] < 2) continue;
    StrideExtent p{abs_stride(strides[i]), dims[i]};
    if (counted < kInline) {
      small[counted] = p;
    } else {
      if (large.empty()) large.assign(small.begin(), small.end());
      large.push_back(p);
    }
    ++counted;
  }
  auto by_stride = [](const StrideExtent& l, const StrideExtent& r) { return l.stride < r.stride; };
  if (counted > kInline) {
    std::stable_sort(large.begin(), large.end(), by_stride);
    return tiles_one_block(large.begin(), large.end());
  }
  // Insertion sort: stable, and no allocation for the common ranks.
  for (size_t i = 1; i < counted; ++i) {
    StrideExtent p = small[i];
    size_t j = i;
    for (; j > 0 && by_stride(p, small[j - 1]); --j) small[j] = small[j - 1];
    small[j] = p;
  }
  return tiles_one_block(small.begin(), small.begin() + counted);
}

}  // namespace dovra::ir
