// The resize family's rows: opset 10's two-input form and the form with
// roi, scales and sizes that serves opset 11 on.
#include "dovra-ep-cpu/kernels/resize/resize.hpp"

namespace dovra::ep_cpu {
namespace {

const FamilyRow kResizeRows[] = {
    {"Resize", "", 10, &function_factory<create_resize_v10_kernel>, &admit_by_factory<create_resize_v10_kernel>},
    {"Resize", "", 11, &function_factory<create_resize_v11_kernel>, &admit_by_factory<create_resize_v11_kernel>},
};

}  // namespace

std::span<const FamilyRow> resize_family_rows() { return kResizeRows; }

}  // namespace dovra::ep_cpu
