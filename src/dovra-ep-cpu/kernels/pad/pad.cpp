#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/pad/pad.hpp"

#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/typed_views.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;

const char* mode_name(PadMode m) {
  switch (m) {
    case PadMode::Constant: return "Constant";
    case PadMode::Reflect: return "Reflect";
    case PadMode::Edge: return "Edge";
    case PadMode::Wrap: return "Wrap";
  }
  return "Constant";
}

// The non-negative remainder of c by m (m > 0).
__int128 floor_mod(__int128 c, __int128 m) {
  __int128 r = c % m;
  return r < 0 ? r + m : r;
}

// Source coordinate of output position o along one axis, -1 for the
// constant. 128-bit, so that extreme pad amounts whose sum still fits
// cannot wrap the distance from the border.
int64_t pad_source_coordinate(PadMode mode, int64_t o, int64_t begin, int64_t d) {
  __int128 c = static_cast<__int128>(o) - begin;
  switch (mode) {
    case PadMode::Constant: return c < 0 || c >= d ? -1 : static_cast<int64_t>(c);
    case PadMode::Reflect: {
      if (d == 1) return 0;
      __int128 q = 2 * static_cast<__int128>(d) - 2;
      c = floor_mod(c, q);
      return static_cast<int64_t>(c >= d ? q - c : c);
    }
    case PadMode::Edge: return c < 0 ? 0 : (c >= d ? d - 1 : static_cast<int64_t>(c));
    case PadMode::Wrap: return static_cast<int64_t>(floor_mod(c, d));
  }
  return -1;
}

// The output built row by row: rows whose outer coordinates fall in the
// constant border are filled whole; otherwise each element of the last axis
// takes its source element or the constant.
template <size_t W>
void fill_padded(const uint8_t* src, std::span<const uint64_t> out_dims,
                 const std::vector<std::vector<int64_t>>& maps, std::span<const uint64_t> strides,
                 const uint8_t* constant, std::byte* dst, uint64_t width) {
  const size_t r = out_dims.size();
  const uint64_t w = W != 0 ? W : width;
  const uint64_t row = out_dims[r - 1];
  const std::vector<int64_t>& last = maps[r - 1];
  std::vector<uint64_t> idx(r - 1, 0);
  std::span<const uint64_t> outer = out_dims.first(r - 1);
  do {
    int64_t base = 0;
    bool border = false;
    for (size_t k = 0; k + 1 < r; ++k) {
      int64_t c = maps[k][idx[k]];
      if (c < 0) border = true;
      base += c * static_cast<int64_t>(strides[k]);
    }
    for (uint64_t o = 0; o < row; ++o, dst += w) {
      int64_t c = border ? -1 : last[o];
      std::memcpy(dst, c < 0 ? constant : src + (base + c) * static_cast<int64_t>(w), w);
    }
  } while (strided_index_increment(outer, idx));
}

class PadKernel final : public CpuKernel<StridedInputs::First> {
 public:
  PadKernel(PadMode mode, std::optional<std::vector<int64_t>> pads, std::optional<float> value)
      : mode_(mode), pads_(std::move(pads)), value_(value) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    if (in.empty() || in.size() > 4)
      return support::err(kernel_failed(fmt::format(
          "Pad: WHAT: expected 1..=4 inputs, got {}. WHY: Pad takes data, and optional "
          "pads/constant_value/axes. HOW: connect the data (and optionally pads, constant_value, "
          "axes).",
          in.size())));
    if (out.empty())
      return support::err(kernel_failed(
          "Pad: WHAT: no output view. WHY: Pad writes into the executor-provided output. HOW: "
          "allocate one Pad output."));
    const ep::TensorView& x = in[0];
    uint64_t width = DOVRA_TRY(fixed_element_width(x.dtype));
    std::vector<uint8_t> src = DOVRA_TRY(read_input_bytes(x));
    auto r = static_cast<int64_t>(x.dims.size());
    std::vector<int64_t> amounts;
    if (optional_input_present(in, 1)) amounts = DOVRA_TRY(read_index_input_i64(in[1]));
    else if (pads_) amounts = *pads_;
    else
      return support::err(kernel_failed(
          "Pad: WHAT: no `pads` input or attribute. WHY: Pad needs the per-axis amounts. HOW: "
          "supply a `pads` input (opset 11+) or attribute (opset 2)."));
    std::vector<int64_t> axes;
    if (optional_input_present(in, 3)) axes = DOVRA_TRY(read_index_input_i64(in[3]));
    else
      for (int64_t i = 0; i < r; ++i) axes.push_back(i);
    size_t n = axes.size();
    if (amounts.size() != 2 * n)
      return support::err(kernel_failed(fmt::format(
          "Pad: WHAT: `pads` has {} entries but {} axes need {}. WHY: `pads` is [begin.., "
          "end..], two per padded axis. HOW: provide {} pad values.",
          amounts.size(), n, 2 * n, 2 * n)));
    std::vector<int64_t> begin(x.dims.size(), 0), end(x.dims.size(), 0);
    for (size_t i = 0; i < n; ++i) {
      int64_t a = axes[i] < 0 ? axes[i] + r : axes[i];
      if (a < 0 || a >= r)
        return support::err(kernel_failed(fmt::format(
            "Pad: WHAT: axis {} is out of range for rank {}. WHY: each padded axis must exist. "
            "HOW: use axes in [-{}, {}).",
            axes[i], r, r, r)));
      begin[static_cast<size_t>(a)] = amounts[i];
      end[static_cast<size_t>(a)] = amounts[n + i];
    }
    std::vector<uint64_t> out_dims = DOVRA_TRY(padded_dims(x.dims, begin, end));
    std::vector<uint8_t> constant = DOVRA_TRY(constant_element(in, x.dtype, width));
    uint64_t m = DOVRA_TRY(guarded_shape_product(out_dims, "Pad", "output element count"));
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(m, width, &bytes))
      return support::err(shape_overflow_error("Pad", "output byte count"));
    OutputBytes dst = DOVRA_TRY(OutputBytes::open(out[0], bytes, nullptr, 0));
    if (m > 0) build(src.data(), x.dims, out_dims, begin, constant.data(), dst.data(), width);
    return dst.finish();
  }

 private:
  EpResult<std::vector<uint64_t>> padded_dims(std::span<const uint64_t> dims,
                                              std::span<const int64_t> begin,
                                              std::span<const int64_t> end) const {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < dims.size(); ++i) {
      int64_t d = static_cast<int64_t>(dims[i]), o = 0;
      if (__builtin_add_overflow(begin[i], d, &o) || __builtin_add_overflow(o, end[i], &o))
        return support::err(shape_overflow_error("Pad", fmt::format("the extent of axis {}", i)));
      if (o < 0)
        return support::err(kernel_failed(fmt::format(
            "Pad: WHAT: axis {} pads {}/{} crop past extent {}. WHY: the padded extent {} is "
            "negative. HOW: use pads whose crop does not exceed the input extent.",
            i, begin[i], end[i], d, o)));
      if (o > 0 && mode_ != PadMode::Constant && d == 0)
        return support::err(kernel_failed(fmt::format(
            "Pad: WHAT: {} mode needs a non-empty axis {} to sample from. WHY: reflect/edge/wrap "
            "read existing elements. HOW: use constant mode for empty axes.",
            mode_name(mode_), i)));
      out.push_back(static_cast<uint64_t>(o));
    }
    return out;
  }

  // The constant_value input converted to the data's type, else the
  // `value` attribute converted, else zero bytes.
  EpResult<std::vector<uint8_t>> constant_element(std::span<const ep::TensorView> in,
                                                  ir::DataType dtype, uint64_t width) const {
    if (optional_input_present(in, 2)) {
      std::vector<uint8_t> raw = DOVRA_TRY(read_input_bytes(in[2]));
      if (auto v = convert_scalar_element(raw, in[2].dtype, dtype)) return *v;
      return support::err(kernel_failed(
          "Pad: WHAT: constant_value holds fewer bytes than one element. WHY: it must be a "
          "scalar of the data dtype. HOW: provide a one-element constant_value."));
    }
    if (value_) {
      float v = *value_;
      std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(&v), 4);
      if (auto c = convert_scalar_element(raw, ir::DataType::Float32, dtype)) return *c;
    }
    return std::vector<uint8_t>(width, 0);
  }

  void build(const uint8_t* src, std::span<const uint64_t> dims,
             std::span<const uint64_t> out_dims, std::span<const int64_t> begin,
             const uint8_t* constant, std::byte* dst, uint64_t width) const {
    if (out_dims.empty()) {
      std::memcpy(dst, src, width);
      return;
    }
    std::vector<std::vector<int64_t>> maps(out_dims.size());
    for (size_t i = 0; i < out_dims.size(); ++i)
      for (uint64_t o = 0; o < out_dims[i]; ++o)
        maps[i].push_back(pad_source_coordinate(mode_, static_cast<int64_t>(o), begin[i],
                                            static_cast<int64_t>(dims[i])));
    std::vector<uint64_t> strides = row_major_strides(dims);
    switch (width) {
      case 1: return fill_padded<1>(src, out_dims, maps, strides, constant, dst, width);
      case 2: return fill_padded<2>(src, out_dims, maps, strides, constant, dst, width);
      case 4: return fill_padded<4>(src, out_dims, maps, strides, constant, dst, width);
      case 8: return fill_padded<8>(src, out_dims, maps, strides, constant, dst, width);
      default: return fill_padded<0>(src, out_dims, maps, strides, constant, dst, width);
    }
  }

  PadMode mode_;
  std::optional<std::vector<int64_t>> pads_;
  std::optional<float> value_;
};

}  // namespace

EpResult<std::unique_ptr<ep::Kernel>> create_pad_kernel(const ir::Node& node, InputShapes) {
  PadMode mode = PadMode::Constant;
  if (const ir::AttributeValue* a = node.attribute("mode"); a != nullptr && a->as_str()) {
    std::string_view text = *a->as_str();
    if (text == "constant") mode = PadMode::Constant;
    else if (text == "reflect") mode = PadMode::Reflect;
    else if (text == "edge") mode = PadMode::Edge;
    else if (text == "wrap") mode = PadMode::Wrap;
    else
      return support::err(kernel_failed(fmt::format(
          "Pad: WHAT: unknown mode {}. WHY: only constant/reflect/edge/wrap are defined. HOW: "
          "use one of those four modes.",
          text)));
  }
  std::optional<std::vector<int64_t>> pads;
  if (const auto* p = lenient_ints_attribute(node, "pads")) pads = *p;
  std::optional<float> value;
  if (const float* v = lenient_float_attribute(node, "value")) value = *v;
  return box_kernel(PadKernel(mode, std::move(pads), value));
}

}  // namespace dovra::ep_cpu
