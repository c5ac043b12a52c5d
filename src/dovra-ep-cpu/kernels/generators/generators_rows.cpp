// The generators family's rows.
#include "dovra-ep-cpu/kernels/generators/generators.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kGeneratorsRows[] = {
    {"Range", "", 11, &function_factory<create_range_kernel>},
    {"EyeLike", "", 9, &function_factory<create_eye_like_kernel>, &admit_by_factory<create_eye_like_kernel>},
};

}  // namespace

std::span<const FamilyRow> generators_family_rows() { return kGeneratorsRows; }

}  // namespace dovra::ep_cpu
