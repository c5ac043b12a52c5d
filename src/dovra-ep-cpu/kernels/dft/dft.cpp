// DFT: one transform per line along the chosen axis; lines run in parallel
// on the task pool, each with its own work buffers.
#include "dovra-ep-cpu/kernels/dft/dft.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"
#include "dovra-ep-cpu/task_runtime/parallel_for.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

// Lines per task chunk: enough work to outweigh a task hand-off.
constexpr uint64_t kLineWork = 1 << 14;

// Where one transform reads and writes: the geometry of a call.
struct DftLines {
  uint64_t s = 0, n = 0, k = 0, q = 1;
  uint64_t axis = 0;
  std::vector<uint64_t> in_dims, in_strides, out_strides;
};

class DftKernel final : public CpuKernel<StridedInputs::None> {
 public:
  DftKernel(std::string name, std::optional<int64_t> axis, int64_t default_axis, bool inverse, bool onesided)
      : name_(std::move(name)), axis_(axis), default_axis_(default_axis), inverse_(inverse), onesided_(onesided) {}

  EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("DFT", in.size(), 1, 3, out.size(), 1));
    const ep::TensorView& x = in[0];
    const size_t rank = x.dims.size();
    if (rank < 2) return err(kernel_failed("DFT: input must have rank >= 2"));
    int64_t axis = axis_.value_or(default_axis_);
    if (in.size() == 3 && optional_input_present(in, 2)) axis = DOVRA_TRY(first_value(in[2], "axis"));
    const int64_t r = static_cast<int64_t>(rank);
    const int64_t normal = axis < 0 ? axis + r : axis;
    if (normal < 0 || normal > r - 2)
      return err(kernel_failed("DFT: axis {} invalid for rank {} (last dim is complex component)", axis, rank));
    DftLines g;
    g.axis = static_cast<uint64_t>(normal);
    g.q = x.dims.back();
    if (g.q != 1 && g.q != 2)
      return err(kernel_failed("DFT: last dimension must be 1 (real) or 2 (complex), got {}", g.q));
    if (g.q == 2 && onesided_)
      return err(kernel_failed("DFT: onesided=1 is valid only for real input (last dimension 1)"));
    g.s = x.dims[g.axis];
    g.n = g.s;
    if (in.size() >= 2 && optional_input_present(in, 1)) {
      const int64_t length = DOVRA_TRY(first_value(in[1], "dft_length"));
      if (length < 1) return err(kernel_failed("DFT: dft_length must be positive, got {}", length));
      g.n = static_cast<uint64_t>(length);
    }
    g.k = onesided_ ? g.n / 2 + 1 : g.n;
    DOVRA_TRY(check_output(x.dims, out[0].dims, g));
    F32Input xv = DOVRA_TRY(kernel_input_as_f32("DFT", x));
    g.in_dims.assign(x.dims.begin(), x.dims.end());
    g.in_strides = row_major_strides(x.dims);
    g.out_strides = row_major_strides(out[0].dims);
    std::vector<float> y(checked_product(out[0].dims).value_or(0), 0.0f);
    transform_lines(xv.values(), g, y);
    return write_output_from_f32("DFT", out[0], y);
  }

 private:
  // The first value of an optional integer input; an empty one is refused.
  EpResult<int64_t> first_value(const ep::TensorView& view, std::string_view input) const {
    const std::vector<int64_t> values = DOVRA_TRY(read_index_input_i64(view));
    if (values.empty())
      return err(kernel_failed("DFT: node '{}': the `{}` input has no elements; it must hold one value", name_, input));
    return values[0];
  }

  EpResult<void> check_output(std::span<const uint64_t> in_dims, std::span<const uint64_t> out_dims,
                              const DftLines& g) const {
    std::vector<uint64_t> expected(in_dims.begin(), in_dims.end());
    expected[g.axis] = g.k;
    expected.back() = 2;
    auto differs = [&] {
      return err(kernel_failed("DFT: node '{}': output shape {} differs from the transform's shape {}", name_,
                               dims_text(out_dims), dims_text(expected)));
    };
    if (out_dims.size() != expected.size()) return differs();
    if (out_dims.back() != 2)
      return err(kernel_failed("DFT: output last dim must be 2, got {}", out_dims.back()));
    if (out_dims[g.axis] != g.k)
      return err(kernel_failed("DFT: output signal axis size mismatch: expected {}, got {}", g.k, out_dims[g.axis]));
    if (!std::ranges::equal(out_dims, expected)) return differs();
    return support::ok;
  }

  void transform_lines(std::span<const float> x, const DftLines& g, std::vector<float>& y) const {
    // Lines are indexed by every dim except the axis and the last, row-major.
    std::vector<uint64_t> outer;
    for (size_t d = 0; d + 1 < g.in_dims.size(); ++d)
      if (d != g.axis) outer.push_back(d);
    uint64_t lines = 1;
    for (uint64_t d : outer) lines *= g.in_dims[d];
    if (lines == 0 || g.n == 0) return;
    const uint64_t per_chunk = std::max<uint64_t>(1, kLineWork / std::max<uint64_t>(g.n, 1));
    float* out = y.data();
    const DftTwiddles twiddles(g.n, inverse_);
    task_runtime::parallel_for_chunks(lines, per_chunk, 1, [&](uint64_t c0, uint64_t c1) {
      std::vector<float> in_re(g.n, 0.0f), in_im(g.n, 0.0f), re(g.n), im(g.n);
      const uint64_t kept = std::min(g.s, g.n);
      for (uint64_t line = c0 * per_chunk; line < std::min(lines, c1 * per_chunk); ++line) {
        uint64_t in_at = 0, out_at = 0, rest = line;
        for (size_t j = outer.size(); j-- > 0;) {
          const uint64_t d = outer[j], i = rest % g.in_dims[d];
          rest /= g.in_dims[d];
          in_at += i * g.in_strides[d];
          out_at += i * g.out_strides[d];
        }
        for (uint64_t t = 0; t < kept; ++t) {
          const uint64_t at = in_at + t * g.in_strides[g.axis];
          in_re[t] = x[at];
          in_im[t] = g.q == 2 ? x[at + 1] : 0.0f;
        }
        dft_transform(twiddles, in_re, in_im, re, im);
        for (uint64_t k = 0; k < g.k; ++k) {
          out[out_at + k * g.out_strides[g.axis]] = re[k];
          out[out_at + k * g.out_strides[g.axis] + 1] = im[k];
        }
      }
    });
  }

  std::string name_;
  std::optional<int64_t> axis_;
  int64_t default_axis_;
  bool inverse_, onesided_;
};

}  // namespace

CreateResult create_dft_kernel(const ir::Node& node, InputShapes) {
  const int64_t* axis = lenient_int_attribute(node, "axis");
  // The provider records the model's opset of the node's domain in `version`
  // when the node carries none of its own.
  const bool from_20 = node.version && *node.version >= 20 && *node.version <= 1000;
  return box_kernel(DftKernel(node.name, axis ? std::optional<int64_t>(*axis) : std::nullopt, from_20 ? -2 : 1,
                              lenient_int_attribute(node, "inverse", 0) != 0,
                              lenient_int_attribute(node, "onesided", 0) != 0));
}

}  // namespace dovra::ep_cpu
