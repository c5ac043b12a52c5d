// AffineGrid: each batch's affine matrix applied to the base coordinates of
// every output position, x first.
#include <algorithm>
#include <vector>

#include "dovra-ep-cpu/attributes.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernel_frame.hpp"
#include "dovra-ep-cpu/kernel_io.hpp"
#include "dovra-ep-cpu/kernels/grid_sample/grid_sample.hpp"
#include "dovra-ep-cpu/kernels/strided/strided.hpp"

namespace dovra::ep_cpu {
namespace {

using ep::EpResult;
using support::err;

float base_coordinate(uint64_t i, uint64_t extent, bool align_corners) {
  if (align_corners)
    return extent < 2 ? 0.0f : (static_cast<float>(i) * 2.0f) / static_cast<float>(extent - 1) - 1.0f;
  return (static_cast<float>(i) * 2.0f + 1.0f) / static_cast<float>(extent) - 1.0f;
}

EpResult<std::vector<uint64_t>> affine_grid_spatial_sizes(std::span<const int64_t> values) {
  std::vector<uint64_t> sizes;
  for (int64_t v : values) {
    if (v < 0) return err(kernel_failed("AffineGrid: size dimensions must be non-negative"));
    sizes.push_back(static_cast<uint64_t>(v));
  }
  return sizes;
}

// The base coordinates of every position of one axis.
std::vector<float> bases(uint64_t extent, bool align_corners) {
  std::vector<float> b(extent);
  for (uint64_t i = 0; i < extent; ++i) b[i] = base_coordinate(i, extent, align_corners);
  return b;
}

class AffineGridKernel final : public CpuKernel<StridedInputs::First> {
 public:
  explicit AffineGridKernel(bool align_corners) : align_(align_corners) {}

  EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    DOVRA_TRY(check_arity("AffineGrid", in.size(), 2, 2, out.size(), 1));
    const ep::TensorView& theta = in[0];
    const auto& td = theta.dims;
    if (td.size() != 3 || !((td[1] == 2 && td[2] == 3) || (td[1] == 3 && td[2] == 4)))
      return err(kernel_failed("AffineGrid: theta must have shape [N,2,3] or [N,3,4]"));
    const uint64_t m = td[1];
    const std::vector<int64_t> size = DOVRA_TRY(read_index_input_i64(in[1]));
    if (size.size() != m + 2 || size[0] < 0 || size[1] < 0)
      return err(kernel_failed("AffineGrid: size must contain N, C, and {} non-negative spatial dimensions", m));
    const std::vector<uint64_t> spatial =
        DOVRA_TRY(affine_grid_spatial_sizes(std::span<const int64_t>(size).subspan(2)));
    if (td[0] != static_cast<uint64_t>(size[0]))
      return err(kernel_failed("AffineGrid: theta batch {} does not match size batch {}", td[0], size[0]));
    std::vector<uint64_t> expected{td[0]};
    expected.insert(expected.end(), spatial.begin(), spatial.end());
    expected.push_back(m);
    if (!std::ranges::equal(out[0].dims, expected))
      return err(kernel_failed("AffineGrid: output shape {}, expected {}", dims_text(out[0].dims), dims_text(expected)));
    F32Input tv = DOVRA_TRY(kernel_input_as_f32("AffineGrid", theta));
    std::vector<float> grid;
    grid.reserve(checked_product(expected).value_or(0));
    if (m == 2) planes(tv.values(), td[0], spatial, grid);
    else volumes(tv.values(), td[0], spatial, grid);
    return write_output_from_f32("AffineGrid", out[0], grid);
  }

 private:
  void planes(std::span<const float> theta, uint64_t batch, std::span<const uint64_t> s, std::vector<float>& grid) const {
    const std::vector<float> ys = bases(s[0], align_), xs = bases(s[1], align_);
    for (uint64_t n = 0; n < batch; ++n) {
      const float* t = theta.data() + n * 6;
      for (float y : ys)
        for (float x : xs)
          for (int k = 0; k < 2; ++k) grid.push_back((t[k * 3] * x + t[k * 3 + 1] * y) + t[k * 3 + 2]);
    }
  }

  void volumes(std::span<const float> theta, uint64_t batch, std::span<const uint64_t> s, std::vector<float>& grid) const {
    const std::vector<float> zs = bases(s[0], align_), ys = bases(s[1], align_), xs = bases(s[2], align_);
    for (uint64_t n = 0; n < batch; ++n) {
      const float* t = theta.data() + n * 12;
      for (float z : zs)
        for (float y : ys)
          for (float x : xs)
            for (int k = 0; k < 3; ++k)
              grid.push_back(((t[k * 4] * x + t[k * 4 + 1] * y) + t[k * 4 + 2] * z) + t[k * 4 + 3]);
    }
  }

  bool align_;
};

}  // namespace

CreateResult create_affine_grid_kernel(const ir::Node& node, InputShapes) {
  return box_kernel(AffineGridKernel(lenient_int_attribute(node, "align_corners", 0) != 0));
}

}  // namespace dovra::ep_cpu
