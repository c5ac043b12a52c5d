#include "talvo-ort/decode/dynamic/leading_region.hpp"

#include <algorithm>

#include "dovra-support/panic.hpp"

namespace talvo::ort {

namespace {

// Copies whole runs along the last axis at once; the result equals the
// element-by-element walk over the target's row-major positions.
template <class T>
std::vector<T> leading_region(const std::vector<T>& source, const std::vector<uint64_t>& dims,
                              const std::vector<uint64_t>& target) {
  DOVRA_ASSERT(target.size() <= dims.size(), "copy_leading_region: target has more axes than the source");
  uint64_t n = 1;
  for (uint64_t d : target) n *= d;
  std::vector<T> out;
  out.reserve(n);
  if (n == 0) return out;
  if (target.empty()) {
    DOVRA_ASSERT(!source.empty(), "copy_leading_region: empty source");
    out.push_back(source[0]);
    return out;
  }
  size_t rank = target.size();
  std::vector<uint64_t> strides(rank, 1);
  for (size_t i = rank - 1; i > 0; --i) strides[i - 1] = strides[i] * dims[i];
  uint64_t run = target[rank - 1];
  std::vector<uint64_t> index(rank, 0);
  for (uint64_t done = 0; done < n; done += run) {
    uint64_t offset = 0;
    for (size_t i = 0; i < rank; ++i) offset += index[i] * strides[i];
    DOVRA_ASSERT(offset + run <= source.size(), "copy_leading_region: offset past the source");
    out.insert(out.end(), source.begin() + static_cast<ptrdiff_t>(offset),
               source.begin() + static_cast<ptrdiff_t>(offset + run));
    for (size_t i = rank - 1; i-- > 0;) {
      if (++index[i] < target[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

}  // namespace

std::vector<uint16_t> copy_leading_region(const std::vector<uint16_t>& source, const std::vector<uint64_t>& source_dims,
                                          const std::vector<uint64_t>& target) {
  return leading_region(source, source_dims, target);
}

std::vector<uint32_t> copy_leading_region(const std::vector<uint32_t>& source, const std::vector<uint64_t>& source_dims,
                                          const std::vector<uint64_t>& target) {
  return leading_region(source, source_dims, target);
}

}  // namespace talvo::ort
