// The scans family's rows.
#include "dovra-ep-cpu/kernels/scans/scans.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kScansRows[] = {
    {"CumSum", "", 14, &function_factory<create_cumsum_kernel>},
    {"CumProd", "", 26, &function_factory<create_cumprod_kernel>},
};

}  // namespace

std::span<const FamilyRow> scans_family_rows() { return kScansRows; }

}  // namespace dovra::ep_cpu
