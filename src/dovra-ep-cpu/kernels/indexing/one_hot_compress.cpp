// OneHot (both index conventions) and Compress: byte-moving kernels that
// select or mark positions by an index or condition tensor. Results are
// built in one buffer and stored at the end, so a refused call leaves the
// output untouched.
#include <fmt/format.h>

#include <cstring>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/kernels/indexing/indexing.hpp"
#include "dovra-ep-cpu/typed_views.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

EpResult<void> onehot_fail(const char* what) { return err(kernel_failed(what)); }

// Opset 9 skips negative indices; from opset 11 they count back from depth.
class OneHotKernel final : public CpuKernel<> {
 public:
  OneHotKernel(int64_t axis, bool negative_from_end)
      : axis_(axis), negative_from_end_(negative_from_end) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("OneHot", in.size(), 3, 3, out.size(), 1));
    const ep::TensorView& indices = in[0];
    if (indices.dtype != ir::DataType::Int64 || in[1].dtype != ir::DataType::Int64)
      return onehot_fail("OneHot: indices and depth must be Int64");
    std::vector<int64_t> depth = DOVRA_TRY(read_index_input_i64(in[1]));
    if (depth.size() != 1 || depth[0] < 0)
      return onehot_fail("OneHot: depth must be a non-negative scalar");
    auto d = static_cast<uint64_t>(depth[0]);
    const ep::TensorView& vals = in[2];
    const ep::TensorViewMut& y = out[0];
    if (vals.dims.size() != 1 || vals.dims[0] != 2 || y.dtype != vals.dtype)
      return onehot_fail("OneHot: values must have shape [2] and output must match its dtype");
    // The new axis is one of the output's rank + 1 positions.
    std::optional<uint64_t> a = support::normalize_axis(axis_, indices.dims.size() + 1);
    if (!a) return onehot_fail("OneHot: axis out of range");
    std::vector<uint64_t> dims(indices.dims.begin(), indices.dims.end());
    dims.insert(dims.begin() + static_cast<ptrdiff_t>(*a), d);
    if (!std::equal(dims.begin(), dims.end(), y.dims.begin(), y.dims.end()))
      return onehot_fail("OneHot: output shape does not match indices, depth, and axis");
    uint64_t w = DOVRA_TRY(fixed_element_width(y.dtype));
    std::vector<uint8_t> vb = DOVRA_TRY(read_input_bytes(vals));
    std::vector<int64_t> idx;
    if (!negative_from_end_) idx = DOVRA_TRY(read_index_input_i64(indices));
    auto total = checked_product(dims);
    if (!total || *total > UINT64_MAX / w)
      return err(shape_overflow_error("OneHot", "output byte count"));
    std::vector<uint8_t> buf(*total * w);
    for (uint64_t e = 0; e < *total; ++e) std::memcpy(buf.data() + e * w, vb.data(), w);
    if (d > 0) {
      if (negative_from_end_) idx = DOVRA_TRY(read_index_input_i64(indices));
      // With the new axis at a: outer = product of index dims before a,
      // inner = product after; index p = o * inner + i lands at
      // (o * d + v) * inner + i.
      uint64_t inner = 1;
      for (size_t i = *a; i < indices.dims.size(); ++i) inner *= indices.dims[i];
      for (uint64_t p = 0; p < idx.size(); ++p) {
        int64_t v = idx[p];
        auto sd = static_cast<int64_t>(d);
        if (v < 0) {
          if (!negative_from_end_ || v < -sd) continue;
          v += sd;
        } else if (v >= sd) {
          continue;
        }
        uint64_t o = p / inner, i = p % inner;
        uint64_t e = (o * d + static_cast<uint64_t>(v)) * inner + i;
        std::memcpy(buf.data() + e * w, vb.data() + w, w);
      }
    }
    return write_output_bytes(y, buf);
  }

 private:
  int64_t axis_;
  bool negative_from_end_;
};

int64_t axis_or(const ir::Node& node, int64_t fallback) {
  const int64_t* a = lenient_int_attribute(node, "axis");
  return a != nullptr ? *a : fallback;
}

class CompressKernel final : public CpuKernel<> {
 public:
  explicit CompressKernel(std::optional<int64_t> axis) : axis_(axis) {}

  EpResult<void> execute(std::span<const ep::TensorView> in,
                         std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("Compress", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView& x = in[0];
    const ep::TensorView& cond = in[1];
    const ep::TensorViewMut& y = out[0];
    if (cond.dtype != ir::DataType::Bool || cond.dims.size() != 1)
      return err(kernel_failed("Compress: condition must be a one-dimensional Bool tensor"));
    if (y.dtype != x.dtype) return err(kernel_failed("Compress: output dtype must match input dtype"));
    std::vector<uint64_t> work;
    size_t a = 0;
    if (axis_) {
      auto na = support::normalize_axis(*axis_, x.dims.size());
      if (!na) return err(kernel_failed("Compress: axis out of range"));
      a = *na;
      work.assign(x.dims.begin(), x.dims.end());
    } else {
      auto n = checked_product(x.dims);
      if (!n) return err(shape_overflow_error("Compress", "input element count"));
      work = {*n};
    }
    std::vector<uint8_t> cb = DOVRA_TRY(read_input_bytes(cond));
    uint64_t u = work[a];
    std::vector<uint64_t> selected;
    for (uint64_t i = 0; i < u && i < cb.size(); ++i)
      if (cb[i] != 0) selected.push_back(i);
    std::vector<uint64_t> expected = work;
    expected[a] = selected.size();
    if (!std::equal(expected.begin(), expected.end(), y.dims.begin(), y.dims.end()))
      return err(kernel_failed("Compress: output shape does not match the selected condition elements"));
    uint64_t w = DOVRA_TRY(fixed_element_width(x.dtype));
    std::vector<uint8_t> xb = DOVRA_TRY(read_input_bytes(x));
    uint64_t outer = 1, row = w;
    for (size_t i = 0; i < a; ++i) outer *= work[i];
    for (size_t i = a + 1; i < work.size(); ++i) row *= work[i];
    std::vector<uint8_t> buf(outer * selected.size() * row);
    uint8_t* dst = buf.data();
    for (uint64_t o = 0; o < outer && row > 0; ++o)
      for (uint64_t s : selected) {
        std::memcpy(dst, xb.data() + (o * u + s) * row, row);
        dst += row;
      }
    return write_output_bytes(y, buf);
  }

 private:
  std::optional<int64_t> axis_;
};

}  // namespace

CreateResult create_onehot_v9_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(OneHotKernel(axis_or(node, -1), false));
}
CreateResult create_onehot_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(OneHotKernel(axis_or(node, -1), true));
}
CreateResult create_compress_kernel(const ir::Node& node, InputShapes) {
  const int64_t* a = lenient_int_attribute(node, "axis");
  return box_kernel(CompressKernel(a != nullptr ? std::optional<int64_t>(*a) : std::nullopt));
}

}  // namespace dovra::ep_cpu
