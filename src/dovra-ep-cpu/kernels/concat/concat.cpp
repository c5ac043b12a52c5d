#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/concat/concat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/output_split.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/tensor_walk.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;

// Checks every input against input 0 and the output; answers the dims the
// output must have.
EpResult<std::vector<uint64_t>> expected_output_dims(std::span<const ep::TensorView> in,
                                                     const ep::TensorViewMut& y, size_t a) {
  const ep::TensorView& x0 = in[0];
  size_t r = x0.dims.size();
  std::vector<uint64_t> expected(x0.dims.begin(), x0.dims.end());
  expected[a] = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const ep::TensorView& x = in[i];
    if (auto layout = x.check_raw_layout(); layout.is_err())
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: input {} view {} is invalid: {}. WHY: Concat must safely address every "
          "source element. HOW: provide a valid tensor view with matching shape/strides.",
          i, dims_text(x.dims), layout.error().display())));
    if (x.dims.size() != r)
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: input {} shape {} has rank {}, but input 0 shape {} has rank {}. WHY: "
          "all inputs must have the same rank. HOW: reshape input {} to rank {} before "
          "concatenating along axis {}.",
          i, dims_text(x.dims), x.dims.size(), dims_text(x0.dims), r, i, r, a)));
    if (x.dtype != y.dtype)
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: input {} dtype {} differs from output dtype {}. WHY: Concat joins "
          "tensors of one dtype. HOW: cast input {} to {} before concatenating along axis {}.",
          i, ir::data_type_name(x.dtype), ir::data_type_name(y.dtype), i, ir::data_type_name(y.dtype), a)));
    for (size_t d = 0; d < r; ++d)
      if (d != a && x.dims[d] != x0.dims[d])
        return support::err(kernel_failed(fmt::format(
            "Concat: WHAT: input {} shape {} is incompatible with input 0 shape {} at dimension "
            "{} while concatenating axis {}. WHY: every non-concat dimension must match. HOW: "
            "make dimension {} equal to {} for input {}.",
            i, dims_text(x.dims), dims_text(x0.dims), d, a, d, x0.dims[d], i)));
    if (__builtin_add_overflow(expected[a], x.dims[a], &expected[a]))
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: concatenated axis {} overflows while adding input {} shape {}. WHY: the "
          "output axis is too large to address. HOW: reduce the input extents along axis {}.",
          a, i, dims_text(x.dims), a)));
  }
  return expected;
}

class ConcatKernel final : public CpuKernel<> {
 public:
  explicit ConcatKernel(int64_t axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    if (in.empty())
      return support::err(kernel_failed(
          "Concat: WHAT: received no inputs. WHY: concatenation requires at least one tensor. "
          "HOW: connect one or more tensors to the Concat node."));
    if (out.empty())
      return support::err(kernel_failed(
          "Concat: WHAT: received no output view. WHY: the kernel needs the executor's "
          "pre-shaped output allocation. HOW: allocate and pass one Concat output."));
    const ep::TensorView& x0 = in[0];
    if (x0.dims.empty())
      return support::err(kernel_failed(
          "Concat: WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to concatenate. "
          "HOW: provide rank-1-or-higher inputs."));
    size_t r = x0.dims.size();
    std::optional<size_t> axis = support::normalize_axis(axis_, r);
    if (!axis)
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: axis {} is out of range for input 0 shape {} (rank {}). WHY: the axis "
          "must identify an existing dimension. HOW: use an axis in [-{}, {}).",
          axis_, dims_text(x0.dims), r, r, r)));
    size_t a = *axis;
    const ep::TensorViewMut& y = out[0];
    if (auto layout = y.check_raw_layout(); layout.is_err())
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: output view {} is invalid: {}. WHY: Concat writes directly into the "
          "executor-provided output allocation. HOW: provide a valid, pre-shaped contiguous "
          "output view.",
          dims_text(y.dims), layout.error().display())));
    if (!y.is_contiguous())
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: output shape {} has non-contiguous strides {}. WHY: direct slab copies "
          "require a contiguous executor-provided output. HOW: allocate the Concat output in "
          "contiguous row-major layout.",
          dims_text(y.dims), ints_text(y.strides))));
    auto width_or = fixed_element_width(y.dtype);
    if (width_or.is_err())
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: output dtype {} has no supported fixed-width byte layout: {}. WHY: "
          "byte-agnostic Concat copies whole fixed-width elements. HOW: use a fixed-width tensor "
          "dtype.",
          ir::data_type_name(y.dtype), width_or.error().display())));
    uint64_t width = width_or.value();
    std::vector<uint64_t> expected = DOVRA_TRY(expected_output_dims(in, y, a));
    if (!std::equal(y.dims.begin(), y.dims.end(), expected.begin(), expected.end()))
      return support::err(kernel_failed(fmt::format(
          "Concat: WHAT: executor supplied output shape {}, but inputs require {} for axis {}. "
          "WHY: the output must contain every input exactly once. HOW: allocate the Concat "
          "output with shape {}.",
          dims_text(y.dims), dims_text(expected), a, dims_text(expected))));
    std::span<const uint64_t> dims(expected);
    uint64_t outer = DOVRA_TRY(guarded_shape_product(dims.first(a), "Concat", "outer block count"));
    uint64_t inner =
        DOVRA_TRY(guarded_shape_product(dims.subspan(a + 1), "Concat", "inner element count"));
    uint64_t inner_bytes = 0, total_bytes = 0;
    if (__builtin_mul_overflow(inner, width, &inner_bytes))
      return support::err(kernel_failed(
          "Concat: WHAT: inner byte count overflowed. WHY: the trailing dimensions and element "
          "size exceed addressable memory. HOW: use smaller tensor dimensions."));
    uint64_t total = DOVRA_TRY(guarded_shape_product(dims, "Concat", "output element count"));
    if (__builtin_mul_overflow(total, width, &total_bytes))
      return support::err(kernel_failed(
          "Concat: WHAT: output byte count overflowed. WHY: the output shape and element size "
          "exceed addressable memory. HOW: use smaller tensor dimensions."));
    if (total == 0) return support::ok;
    DOVRA_ASSERT(checked_view_elements(y, width) == total, "Concat: output view size");
    return copy_slabs(in, y, a, outer, inner_bytes, width, expected[a], total_bytes);
  }

 private:
  // One input's part of every output row: `slab` bytes at byte `offset` of
  // the row, read from a dense source or through the input's strides.
  struct Slab {
    const ep::TensorView* input = nullptr;
    const std::byte* src = nullptr;
    uint64_t offset = 0;
    uint64_t slab = 0;
    bool dense = true;
  };

  static EpResult<void> copy_slabs(std::span<const ep::TensorView> in, const ep::TensorViewMut& y,
                                   size_t a, uint64_t outer, uint64_t inner_bytes, uint64_t width,
                                   uint64_t out_axis, uint64_t total_bytes) {
    std::byte* base = y.data + y.byte_offset;
    std::vector<Slab> slabs;
    // An input sharing bytes with the output is copied out before anything
    // is written, so no slab reads what another slab wrote.
    std::vector<std::vector<uint8_t>> copies;
    uint64_t offset = 0;
    for (const ep::TensorView& x : in) {
      uint64_t len = x.dims[a];
      if (len == 0) continue;
      uint64_t slab = 0;
      if (__builtin_mul_overflow(len, inner_bytes, &slab))
        return support::err(kernel_failed(fmt::format(
            "Concat: WHAT: input slab byte count overflowed for shape {}, axis {}. WHY: the axis "
            "extent and inner byte count exceed addressable memory. HOW: use smaller tensor "
            "dimensions.",
            dims_text(x.dims), a)));
      uint64_t count = checked_view_elements(x, width);
      Slab s{&x, x.data + x.byte_offset, offset, slab, x.is_contiguous()};
      if (byte_ranges_overlap(x.data, x.extent, base, count == 0 ? 0 : total_bytes)) {
        copies.push_back(DOVRA_TRY(read_input_bytes(x)));
        s.src = reinterpret_cast<const std::byte*>(copies.back().data());
        s.dense = true;
      }
      slabs.push_back(s);
      offset += slab;
    }
    const uint64_t row_bytes = out_axis * inner_bytes;
    // Dense slabs: the output's bytes in cache-line pieces over the pool,
    // each piece a run of memcpy calls of whole or partial slabs.
    constexpr uint64_t kLine = 64;
    if (std::any_of(slabs.begin(), slabs.end(), [](const Slab& s) { return s.dense; }))
      split_output_units(total_bytes / kLine + (total_bytes % kLine != 0), kLine,
                         [&](uint64_t first, uint64_t end) {
                           copy_dense_range(slabs, base, row_bytes, first * kLine,
                                            std::min(total_bytes, end * kLine));
                         });
    // Strided slabs: whole outer blocks gathered through the input's strides.
    for (const Slab& s : slabs) {
      if (s.dense) continue;
      split_output_units(outer, s.slab, [&](uint64_t first, uint64_t end) {
        gather_outer_blocks(*s.input, s.src, a, width, first, end, base + s.offset, row_bytes);
      });
    }
    return support::ok;
  }

  // The output bytes [first, end) that dense slabs supply.
  static void copy_dense_range(std::span<const Slab> slabs, std::byte* base, uint64_t row_bytes,
                               uint64_t first, uint64_t end) {
    uint64_t p = first / row_bytes, at = first % row_bytes;
    size_t i = 0;
    while (slabs[i].offset + slabs[i].slab <= at) ++i;
    for (uint64_t b = first; b < end;) {
      const Slab& s = slabs[i];
      uint64_t within = at - s.offset;
      uint64_t n = std::min(s.slab - within, end - b);
      if (s.dense) std::memcpy(base + b, s.src + p * s.slab + within, n);
      b += n;
      at += n;
      if (at == s.offset + s.slab && ++i == slabs.size()) {
        i = 0;
        at = 0;
        ++p;
      }
    }
  }

  // Outer blocks [first, end) of a strided input, block p landing at
  // dst + p * row_bytes.
  static void gather_outer_blocks(const ep::TensorView& x, const std::byte* src, size_t a,
                                  uint64_t width, uint64_t first, uint64_t end, std::byte* dst,
                                  uint64_t row_bytes) {
    std::span<const uint64_t> dims = x.dims;
    std::span<const int64_t> strides = x.strides;
    std::vector<uint64_t> idx(a, 0);
    uint64_t rest = first;
    for (size_t k = a; k-- > 0;) {
      idx[k] = rest % dims[k];
      rest /= dims[k];
    }
    for (uint64_t p = first; p < end; ++p) {
      int64_t at = 0;
      for (size_t k = 0; k < a; ++k) at += static_cast<int64_t>(idx[k]) * strides[k];
      gather_strided(src + at * static_cast<int64_t>(width), dims.subspan(a), strides.subspan(a),
                     width, dst + p * row_bytes);
      strided_index_increment(dims.first(a), idx);
    }
  }

  int64_t axis_;
};

}  // namespace

EpResult<std::unique_ptr<ep::Kernel>> create_concat_kernel(const ir::Node& node, InputShapes) {
  const int64_t* axis = lenient_int_attribute(node, "axis");
  return box_kernel(ConcatKernel(axis != nullptr ? *axis : 0));
}

}  // namespace dovra::ep_cpu
