#include "dovra-ep-cpu/kernels/strided/strided.hpp"

#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"


namespace dovra::ep_cpu {

bool strided_index_increment(std::span<const uint64_t> dims, std::span<uint64_t> index) {
  for (size_t axis = dims.size(); axis-- > 0;) {
    if (++index[axis] < dims[axis]) return true;
    index[axis] = 0;
  }
  return false;
}

std::vector<uint64_t> row_major_strides(std::span<const uint64_t> dims) {
  std::vector<uint64_t> strides(dims.size());
  uint64_t acc = 1;
  for (size_t i = dims.size(); i-- > 0;) {
    strides[i] = acc;
    acc *= dims[i];
  }
  return strides;
}

std::optional<uint64_t> checked_product(std::span<const uint64_t> dims) {
  uint64_t n = 1;
  for (uint64_t d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  return n;
}

std::string dims_text(std::span<const uint64_t> dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

std::string ints_text(std::span<const int64_t> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

bool byte_ranges_overlap(const std::byte* a, uint64_t a_len, const std::byte* b, uint64_t b_len) {
  if (a_len == 0 || b_len == 0) return false;
  auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + b_len && pb < pa + a_len;
}

ep::EpResult<void> copy_elements_as_bytes(const ep::TensorView& in, const ep::TensorViewMut& out) {
  // A strided input into a contiguous output that shares no storage with it
  // is gathered straight into place, run by run (a head merge, a transposed
  // view made dense); the staged path copies element by element twice.
  const bool gather_direct = !in.is_contiguous() && out.is_contiguous() &&
                             in.strides.size() == in.dims.size() &&
                             !byte_ranges_overlap(in.data, in.extent, out.data, out.extent);
  if ((!in.is_contiguous() && !gather_direct) || !out.is_contiguous()) {
    std::vector<uint8_t> bytes = DOVRA_TRY(read_input_bytes(in));
    return write_output_bytes(out, bytes);
  }
  // The same checks, in the same order, as the staged path.
  DOVRA_TRY(in.check_raw_layout());
  auto in_width = ep::fixed_element_size(in.dtype);
  if (!in_width) return support::err(read_input_bytes(in).error());
  uint64_t in_bytes = checked_view_elements(in, *in_width) * *in_width;
  DOVRA_TRY(out.check_raw_layout());
  auto out_width = ep::fixed_element_size(out.dtype);
  if (!out_width) return write_output_bytes(out, {});
  uint64_t out_bytes = checked_view_elements(out, *out_width) * *out_width;
  if (out_bytes != in_bytes)
    return support::err(ep::EpError::kernel_failed(
        fmt::format("output byte count {} does not match produced {}", out_bytes, in_bytes)));
  if (in_bytes == 0) return support::ok;
  if (gather_direct)
    gather_strided(in.data + in.byte_offset, in.dims, in.strides, *in_width, out.data + out.byte_offset);
  else
    std::memmove(out.data + out.byte_offset, in.data + in.byte_offset, in_bytes);
  return support::ok;
}

ep::EpResult<OutputBytes> OutputBytes::open(const ep::TensorViewMut& out, uint64_t bytes,
                                            const std::byte* source, uint64_t source_len) {
  DOVRA_TRY(out.check_raw_layout());
  uint64_t width = DOVRA_TRY(fixed_element_width(out.dtype));
  uint64_t expected = checked_view_elements(out, width) * width;
  if (expected != bytes)
    return support::err(ep::EpError::kernel_failed(
        fmt::format("output byte count {} does not match produced {}", expected, bytes)));
  OutputBytes o(out);
  if (out.is_contiguous() &&
      !byte_ranges_overlap(source, source_len, out.data + out.byte_offset, bytes))
    o.direct_ = out.data + out.byte_offset;
  else
    o.staging_.assign(bytes, 0);
  return o;
}

ep::EpResult<void> OutputBytes::finish() {
  if (direct_ != nullptr) return support::ok;
  return write_output_bytes(*out_, staging_);
}

ep::EpError shape_overflow_error(std::string_view op, std::string_view what) {
  return ep::EpError::kernel_failed(fmt::format(
      "{}: WHAT: shape product overflow while computing {}. WHY: the tensor shape is too large "
      "to address on this platform. HOW: use smaller tensor dimensions.",
      op, what));
}

ep::EpResult<uint64_t> guarded_shape_product(std::span<const uint64_t> dims, std::string_view op,
                                             std::string_view what) {
  for (uint64_t d : dims)
    if (d == 0) return uint64_t{0};
  if (auto n = checked_product(dims)) return *n;
  return support::err(shape_overflow_error(op, what));
}

namespace {

// The walk of gather_strided over its first `walked` axes, each step moving
// `run` bytes; RunBytes fixes the copy size when it is a single small element.
template <uint64_t RunBytes>
void walk_runs(const std::byte* first, std::span<const uint64_t> dims,
               std::span<const int64_t> strides, size_t walked, uint64_t width, uint64_t run,
               std::byte* dst) {
  const uint64_t run_bytes = RunBytes != 0 ? RunBytes : run;
  std::vector<uint64_t> idx(walked - 1, 0);
  const std::span<const uint64_t> outer = dims.first(walked - 1);
  const uint64_t inner = dims[walked - 1];
  const int64_t inner_step = strides[walked - 1] * static_cast<int64_t>(width);
  int64_t off = 0;  // in elements
  do {
    const std::byte* s = first + off * static_cast<int64_t>(width);
    for (uint64_t i = 0; i < inner; ++i) {
      std::memcpy(dst, s, run_bytes);
      dst += run_bytes;
      s += inner_step;
    }
    off = 0;
    if (!strided_index_increment(outer, idx)) return;
    for (size_t axis = 0; axis + 1 < walked; ++axis) off += static_cast<int64_t>(idx[axis]) * strides[axis];
  } while (true);
}

}  // namespace

void gather_strided(const std::byte* first, std::span<const uint64_t> dims,
                    std::span<const int64_t> strides, uint64_t width, std::byte* dst) {
  uint64_t run = 1;
  size_t walked = dims.size();
  while (walked > 0 && (dims[walked - 1] == 1 || strides[walked - 1] == static_cast<int64_t>(run))) {
    run *= dims[walked - 1];
    --walked;
  }
  uint64_t run_bytes = run * width;
  if (walked == 0) {
    std::memcpy(dst, first, run_bytes);
    return;
  }
  switch (run_bytes) {
    case 1: return walk_runs<1>(first, dims, strides, walked, width, run_bytes, dst);
    case 2: return walk_runs<2>(first, dims, strides, walked, width, run_bytes, dst);
    case 4: return walk_runs<4>(first, dims, strides, walked, width, run_bytes, dst);
    case 8: return walk_runs<8>(first, dims, strides, walked, width, run_bytes, dst);
    case 16: return walk_runs<16>(first, dims, strides, walked, width, run_bytes, dst);
    default: return walk_runs<0>(first, dims, strides, walked, width, run_bytes, dst);
  }
}

}  // namespace dovra::ep_cpu
