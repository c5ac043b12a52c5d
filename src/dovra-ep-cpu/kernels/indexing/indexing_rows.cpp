// The indexing family's rows.
#include "dovra-ep-cpu/kernels/indexing/indexing.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kIndexingRows[] = {
    {"OneHot", "", 9, &function_factory<create_onehot_v9_kernel>},
    {"OneHot", "", 11, &function_factory<create_onehot_kernel>},
    {"Compress", "", 11, &function_factory<create_compress_kernel>},
    {"ScatterND", "", 11, &function_factory<create_scatter_nd_kernel>,
     &admit_scatter_nd},
    {"ScatterND", "", 16, &function_factory<create_scatter_nd_kernel>,
     &admit_scatter_nd},
    {"ScatterND", "", 18, &function_factory<create_scatter_nd_kernel>,
     &admit_scatter_nd},
    {"ScatterElements", "", 11, &function_factory<create_scatter_elements_kernel>,
     &admit_by_factory<create_scatter_elements_kernel>},
    {"ScatterElements", "", 16, &function_factory<create_scatter_elements_kernel>,
     &admit_by_factory<create_scatter_elements_kernel>},
    {"TensorScatter", "", 24, &function_factory<create_tensor_scatter_kernel>,
     &admit_tensor_scatter},
};

}  // namespace

std::span<const FamilyRow> indexing_family_rows() { return kIndexingRows; }

}  // namespace dovra::ep_cpu
