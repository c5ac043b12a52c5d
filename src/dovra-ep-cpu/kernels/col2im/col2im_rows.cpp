// The col2im family's row.
#include "dovra-ep-cpu/kernels/col2im/col2im.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kCol2imRows[] = {
    {"Col2Im", "", 18, &function_factory<create_col2im_kernel>},
};

}  // namespace

std::span<const FamilyRow> col2im_family_rows() { return kCol2imRows; }

}  // namespace dovra::ep_cpu
