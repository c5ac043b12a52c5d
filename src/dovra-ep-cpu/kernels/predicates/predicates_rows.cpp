// The predicates family's rows.
#include "dovra-ep-cpu/kernels/predicates/predicates.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kPredicatesRows[] = {
    {"IsInf", "", 10, &function_factory<create_isinf_kernel>, &admit_by_factory<create_isinf_kernel>},
    {"IsNaN", "", 9, &function_factory<create_isnan_kernel>},
};

}  // namespace

std::span<const FamilyRow> predicates_family_rows() { return kPredicatesRows; }

}  // namespace dovra::ep_cpu
