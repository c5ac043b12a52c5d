// The grid-sampling family's rows: GridSample at 16 (2-D only) and 20, and
// AffineGrid.
#include "dovra-ep-cpu/kernels/grid_sample/grid_sample.hpp"

namespace dovra::ep_cpu {
namespace {

template <uint32_t Since>
CreateResult create_grid_sample_since(const ir::Node& node, InputShapes) {
  return create_grid_sample_kernel(node, Since);
}

const FamilyRow kGridSampleRows[] = {
    {"GridSample", "", 16, &function_factory<create_grid_sample_since<16>>,
     &admit_by_factory<create_grid_sample_since<16>>},
    {"GridSample", "", 20, &function_factory<create_grid_sample_since<20>>,
     &admit_by_factory<create_grid_sample_since<20>>},
    {"AffineGrid", "", 20, &function_factory<create_affine_grid_kernel>},
};

}  // namespace

std::span<const FamilyRow> grid_sample_family_rows() { return kGridSampleRows; }

}  // namespace dovra::ep_cpu
