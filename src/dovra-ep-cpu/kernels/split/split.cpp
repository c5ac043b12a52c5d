#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/split/split.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;

EpResult<std::vector<uint64_t>> non_negative_sizes(std::span<const int64_t> list,
                                                   const char* what) {
  std::vector<uint64_t> sizes;
  for (int64_t v : list) {
    if (v < 0)
      return support::err(kernel_failed(fmt::format(
          "Split: WHAT: {} entry {} is negative. WHY: split sizes must be non-negative. HOW: "
          "provide non-negative split sizes.",
          what, v)));
    sizes.push_back(static_cast<uint64_t>(v));
  }
  return sizes;
}

class SplitKernel final : public CpuKernel<StridedInputs::First> {
 public:
  SplitKernel(int64_t axis, std::optional<std::vector<int64_t>> split,
              std::optional<int64_t> num_outputs)
      : axis_(axis), split_(std::move(split)), num_outputs_(num_outputs) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    if (in.size() < 1 || in.size() > 2)
      return support::err(kernel_failed(fmt::format(
          "Split: WHAT: expected 1..=2 inputs, got {}. WHY: Split takes `data` and an optional "
          "`split` tensor. HOW: connect `data` (and optionally a `split` int64 tensor).",
          in.size())));
    if (out.empty())
      return support::err(kernel_failed(
          "Split: WHAT: no output views. WHY: Split writes each chunk into a distinct "
          "executor-provided output. HOW: give the Split node one or more outputs."));
    const ep::TensorView& x = in[0];
    uint64_t width = DOVRA_TRY(fixed_element_width(x.dtype));
    if (x.dims.empty())
      return support::err(kernel_failed(
          "Split: WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to split. HOW: "
          "provide a rank-1-or-higher input."));
    size_t rank = x.dims.size();
    std::optional<size_t> normalized = support::normalize_axis(axis_, rank);
    if (!normalized)
      return support::err(kernel_failed(fmt::format(
          "Split: WHAT: axis {} is out of range for input shape {} (rank {}). WHY: the axis must "
          "identify an existing dimension. HOW: use an axis in [-{}, {}).",
          axis_, dims_text(x.dims), rank, rank, rank)));
    size_t axis = *normalized;
    uint64_t extent = x.dims[axis];
    if (num_outputs_) {
      if (*num_outputs_ < 0)
        return support::err(kernel_failed(
            fmt::format("Split: `num_outputs` must be positive, got {}", *num_outputs_)));
      if (static_cast<uint64_t>(*num_outputs_) != out.size())
        return support::err(kernel_failed(
            fmt::format("Split: `num_outputs` must equal the positive output count {}, got {}",
                        out.size(), *num_outputs_)));
    }
    std::vector<uint64_t> sizes;
    if (optional_input_present(in, 1)) {
      std::vector<int64_t> values = DOVRA_TRY(read_index_input_i64(in[1]));
      sizes = DOVRA_TRY(split_sizes_from_tensor(values));
    } else if (split_) {
      sizes = DOVRA_TRY(split_sizes_from_attribute(*split_));
    } else {
      sizes = DOVRA_TRY(even_split_sizes(extent, out.size()));
    }
    if (sizes.size() != out.size())
      return support::err(kernel_failed(fmt::format(
          "Split: WHAT: resolved {} split sizes but the node has {} outputs. WHY: exactly one "
          "size is needed per output. HOW: align the split sizes / `num_outputs` with the output "
          "count.",
          sizes.size(), out.size())));
    uint64_t sum = 0;
    bool overflow = false;
    for (uint64_t s : sizes) overflow = overflow || __builtin_add_overflow(sum, s, &sum);
    if (overflow || sum != extent)
      return support::err(kernel_failed(fmt::format(
          "Split: WHAT: split sizes {} sum to {}, but axis {} has extent {}. WHY: the chunks must "
          "cover the axis exactly once. HOW: make the split sizes sum to {}.",
          dims_text(sizes), overflow ? std::string("more than 2^64") : std::to_string(sum), axis,
          extent, extent)));
    std::vector<uint8_t> src = DOVRA_TRY(read_input_bytes(x));
    uint64_t outer = 1, inner = width;
    for (size_t i = 0; i < axis; ++i) outer *= x.dims[i];
    for (size_t i = axis + 1; i < x.dims.size(); ++i) inner *= x.dims[i];
    uint64_t offset = 0;
    for (size_t j = 0; j < out.size(); ++j) {
      std::vector<uint64_t> expected(x.dims.begin(), x.dims.end());
      expected[axis] = sizes[j];
      const ep::TensorViewMut& y = out[j];
      if (y.dtype != x.dtype || !std::equal(y.dims.begin(), y.dims.end(), expected.begin(),
                                            expected.end()))
        return support::err(kernel_failed(fmt::format(
            "Split: output {} must have dtype {} and shape {}, got {}{}", j,
            ir::data_type_name(x.dtype), dims_text(expected), ir::data_type_name(y.dtype),
            dims_text(y.dims))));
      uint64_t piece = sizes[j] * inner;
      OutputBytes dst = DOVRA_TRY(OutputBytes::open(
          y, outer * piece, reinterpret_cast<const std::byte*>(src.data()), src.size()));
      for (uint64_t p = 0; piece != 0 && p < outer; ++p)
        std::memcpy(dst.data() + p * piece, src.data() + (p * extent + offset) * inner, piece);
      DOVRA_TRY(dst.finish());
      offset += sizes[j];
    }
    return support::ok;
  }

 private:
  int64_t axis_;
  std::optional<std::vector<int64_t>> split_;
  std::optional<int64_t> num_outputs_;
};

}  // namespace

EpResult<std::vector<uint64_t>> even_split_sizes(uint64_t extent, uint64_t parts) {
  if (parts == 0)
    return support::err(kernel_failed(
        "Split: WHAT: zero outputs requested. WHY: Split needs at least one output. HOW: give the "
        "Split node one or more outputs (or a positive `num_outputs`)."));
  if (extent % parts == 0) return std::vector<uint64_t>(parts, extent / parts);
  uint64_t chunk = extent / parts + 1, leading = 0;
  if (__builtin_mul_overflow(parts - 1, chunk, &leading))
    return support::err(kernel_failed("Split: split-size arithmetic overflowed"));
  if (leading > extent)
    return support::err(kernel_failed(fmt::format(
        "Split: WHAT: cannot split axis extent {} into {} parts. WHY: the even chunk size {} "
        "leaves a negative final remainder. HOW: reduce `num_outputs` to at most the axis extent "
        "{}.",
        extent, parts, chunk, extent)));
  std::vector<uint64_t> sizes(parts - 1, chunk);
  sizes.push_back(extent - leading);
  return sizes;
}

EpResult<std::vector<uint64_t>> split_sizes_from_attribute(std::span<const int64_t> list) {
  return non_negative_sizes(list, "`split` attribute");
}

EpResult<std::vector<uint64_t>> split_sizes_from_tensor(std::span<const int64_t> list) {
  return non_negative_sizes(list, "`split`");
}

EpResult<std::unique_ptr<ep::Kernel>> create_split_kernel(const ir::Node& node, InputShapes) {
  const int64_t* axis = lenient_int_attribute(node, "axis");
  const std::vector<int64_t>* split = lenient_ints_attribute(node, "split");
  const int64_t* num_outputs = lenient_int_attribute(node, "num_outputs");
  return box_kernel(SplitKernel(axis != nullptr ? *axis : 0,
                                split != nullptr ? std::optional(*split) : std::nullopt,
                                num_outputs != nullptr ? std::optional(*num_outputs) : std::nullopt));
}

}  // namespace dovra::ep_cpu
