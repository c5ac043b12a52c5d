// The selection family's rows.
#include "dovra-ep-cpu/kernels/selection/selection.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kSelectionRows[] = {
    {"Where", "", 1, &function_factory<create_where_kernel>},
    {"TopK", "", 10, &function_factory<create_topk_kernel>},
    {"NonMaxSuppression", "", 10, &function_factory<create_nms_kernel>, &admit_by_factory<create_nms_kernel>},
    {"NonZero", "", 9, &function_factory<create_nonzero_kernel>},
    {"Unique", "", 11, &function_factory<create_unique_kernel>, &admit_by_factory<create_unique_kernel>},
};

}  // namespace

std::span<const FamilyRow> selection_family_rows() { return kSelectionRows; }

}  // namespace dovra::ep_cpu
