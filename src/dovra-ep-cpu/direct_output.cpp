#include "dovra-ep-cpu/direct_output.hpp"

#include <limits>

namespace dovra::ep_cpu {

std::vector<ByteRange> input_byte_ranges(std::initializer_list<std::span<const float>> slices) {
  std::vector<ByteRange> out;
  out.reserve(slices.size());
  for (std::span<const float> s : slices) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(s.data());
    uintptr_t end;
    if (__builtin_add_overflow(start, s.size_bytes(), &end)) end = std::numeric_limits<uintptr_t>::max();
    out.push_back({start, end});
  }
  return out;
}

bool output_accepts_direct_f32(const ep::TensorViewMut& out, uint64_t n,
                               std::span<const ByteRange> inputs) {
  if (out.dtype != ir::DataType::Float32 || out.data == nullptr || !out.is_contiguous() ||
      out.element_count() != n || out.check_raw_layout().is_err())
    return false;
  if (n != 0 && (out.byte_offset > out.extent || out.extent - out.byte_offset < n * 4)) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(out.data + out.byte_offset);
  uintptr_t end;
  if (__builtin_add_overflow(start, n * 4, &end)) end = std::numeric_limits<uintptr_t>::max();
  for (const ByteRange& r : inputs)
    if (start < r.end && r.start < end) return false;
  return true;
}

}  // namespace dovra::ep_cpu
