// Registration and admission rows of the tensor manipulation kernels: the
// shape and view operators, Expand and the constants, Transpose, Slice,
// Split, Concat, Pad and the gathers.
#pragma once

#include <span>

#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/registration_table.hpp"

namespace dovra::ep_cpu {

std::span<const KernelRow> manipulation_family_rows();
std::span<const AdmissionRow> manipulation_family_admission_rows();

}  // namespace dovra::ep_cpu
