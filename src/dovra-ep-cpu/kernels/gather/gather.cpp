#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/gather/gather.hpp"

#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/output_split.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;

EpResult<uint64_t> checked_mul(uint64_t a, uint64_t b, const char* what) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return support::err(kernel_failed(what));
  return r;
}

// Every index normalised against `dim`, in order; the first bad one fails.
EpResult<std::vector<uint64_t>> normalize_all(std::span<const int64_t> indices, uint64_t dim) {
  std::vector<uint64_t> out;
  out.reserve(indices.size());
  for (int64_t i : indices) out.push_back(DOVRA_TRY(normalize_gather_index(i, dim)));
  return out;
}

class GatherKernel final : public CpuKernel<> {
 public:
  explicit GatherKernel(int64_t axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Gather", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView& data = in[0];
    const ep::TensorViewMut& y = out[0];
    if (y.dtype != data.dtype)
      return support::err(kernel_failed(
          fmt::format("Gather: output dtype {} must match data dtype {}",
                      ir::data_type_name(y.dtype), ir::data_type_name(data.dtype))));
    uint64_t w = DOVRA_TRY(fixed_element_width(data.dtype));
    std::vector<int64_t> indices = DOVRA_TRY(read_index_input_i64(in[1]));
    size_t r = data.dims.size();
    if (r == 0) return support::err(kernel_failed("Gather: data must have rank >= 1"));
    std::optional<size_t> a = support::normalize_axis(axis_, r);
    if (!a)
      return support::err(
          kernel_failed(fmt::format("Gather: axis {} out of range for rank {}", axis_, r)));
    // Exactly row-major (size-1 dims included) on both sides: rows move
    // straight between the buffers.
    if (*a == 0 && data.is_contiguous() && y.is_contiguous()) return row_copy(data, y, indices, w);
    return staged(data, y, indices, *a, w);
  }

 private:
  static EpResult<void> row_copy(const ep::TensorView& data, const ep::TensorViewMut& y,
                                 std::span<const int64_t> indices, uint64_t w) {
    DOVRA_TRY(data.check_raw_layout());
    DOVRA_TRY(y.check_raw_layout());
    uint64_t n = indices.size(), d = data.dims[0];
    uint64_t x = DOVRA_TRY(checked_dims_product(data.dims.subspan(1), "axis-0 row element count"));
    uint64_t e = DOVRA_TRY(checked_mul(n, x, "Gather: axis-0 output element count overflowed"));
    uint64_t dst_count = DOVRA_TRY(checked_dims_product(y.dims, "destination element count"));
    if (dst_count != e)
      return support::err(kernel_failed(fmt::format(
          "Gather: axis-0 destination has {} elements, expected {} for {} indices and {} "
          "elements per row",
          dst_count, e, n, x)));
    uint64_t row = DOVRA_TRY(checked_mul(x, w, "Gather: axis-0 row byte count overflowed"));
    uint64_t src_elems = DOVRA_TRY(checked_mul(d, x, "Gather: axis-0 source element count overflowed"));
    uint64_t src_bytes = DOVRA_TRY(checked_mul(src_elems, w, "Gather: axis-0 source byte count overflowed"));
    uint64_t out_bytes = DOVRA_TRY(checked_mul(e, w, "Gather: axis-0 output byte count overflowed"));
    if (n == 0) return support::ok;
    std::vector<uint64_t> rows = DOVRA_TRY(normalize_all(indices, d));
    // Both views must lie inside their storage before any row moves.
    checked_view_elements(data, w);
    checked_view_elements(y, w);
    const std::byte* src = data.data + data.byte_offset;
    std::byte* dst = y.data + y.byte_offset;
    // rows[m] < d and m < n, so with the products checked above no row
    // offset can overflow.
    if (byte_ranges_overlap(data.data, data.extent, dst, out_bytes)) {
      // Rows that may read what earlier rows wrote keep their order.
      for (uint64_t m = 0; m < n; ++m) std::memmove(dst + m * row, src + rows[m] * row, row);
      return support::ok;
    }
    split_output_units(n, row, [&](uint64_t first, uint64_t end) {
      for (uint64_t m = first; m < end; ++m) {
        DOVRA_ASSERT((rows[m] + 1) * row <= src_bytes && (m + 1) * row <= out_bytes,
                     "Gather: axis-0 row copy exceeds validated tensor bounds");
        std::memcpy(dst + m * row, src + rows[m] * row, row);
      }
    });
    return support::ok;
  }

  static EpResult<void> staged(const ep::TensorView& data, const ep::TensorViewMut& y,
                               std::span<const int64_t> indices, size_t a, uint64_t w) {
    // A contiguous table is read in place; only a strided one is packed
    // first, so a large table is never copied whole for a few rows.
    std::vector<uint8_t> packed;
    const std::byte* src = nullptr;
    uint64_t src_len = 0;
    if (data.is_contiguous()) {
      DOVRA_TRY(data.check_raw_layout());
      src = data.data + data.byte_offset;
      src_len = checked_view_elements(data, w) * w;
    } else {
      packed = DOVRA_TRY(read_input_bytes(data));
      src = reinterpret_cast<const std::byte*>(packed.data());
    }
    uint64_t d = data.dims[a], outer = 1, inner = 1;
    for (size_t i = 0; i < a; ++i) outer *= data.dims[i];
    for (size_t i = a + 1; i < data.dims.size(); ++i) inner *= data.dims[i];
    // Indices are only used, and so only checked, when there is an outer
    // block to copy.
    std::vector<uint64_t> pos;
    if (outer != 0) pos = DOVRA_TRY(normalize_all(indices, d));
    uint64_t n = indices.size(), chunk = inner * w;
    auto total = checked_product(std::vector<uint64_t>{outer, n, chunk});
    if (!total) return support::err(shape_overflow_error("Gather", "output byte count"));
    OutputBytes dst = DOVRA_TRY(OutputBytes::open(y, *total, src, src_len));
    std::byte* p = dst.data();
    if (chunk != 0)
      split_output_units(outer * n, chunk, [&](uint64_t first, uint64_t end) {
        for (uint64_t k = first; k < end; ++k) {
          uint64_t o = k / n, j = k % n;
          std::memcpy(p + k * chunk, src + (o * d + pos[j]) * chunk, chunk);
        }
      });
    return dst.finish();
  }

  int64_t axis_;
};

}  // namespace

EpResult<uint64_t> checked_dims_product(std::span<const uint64_t> dims, std::string_view name) {
  if (auto n = checked_product(dims)) return *n;
  return support::err(
      kernel_failed(fmt::format("Gather: {} overflowed for shape {}", name, dims_text(dims))));
}

std::optional<uint64_t> wrap_index(int64_t index, uint64_t dim) {
  if (index >= 0) {
    if (static_cast<uint64_t>(index) < dim) return static_cast<uint64_t>(index);
    return std::nullopt;
  }
  uint64_t magnitude = 0 - static_cast<uint64_t>(index);
  if (magnitude <= dim) return dim - magnitude;
  return std::nullopt;
}

EpResult<uint64_t> normalize_gather_index(int64_t index, uint64_t dim) {
  if (auto p = wrap_index(index, dim)) return *p;
  return support::err(kernel_failed(
      fmt::format("Gather: index {} out of range for axis dim {}", index, dim)));
}

EpResult<std::unique_ptr<ep::Kernel>> create_gather_kernel(const ir::Node& node, InputShapes) {
  const int64_t* axis = lenient_int_attribute(node, "axis");
  return box_kernel(GatherKernel(axis != nullptr ? *axis : 0));
}

}  // namespace dovra::ep_cpu
