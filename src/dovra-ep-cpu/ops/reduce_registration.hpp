// The row functions of the reduction, normalisation-operator and Clip
// families, in one header for the provider's registration and admission
// tables.
#pragma once

#include <span>

#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/registration_table.hpp"

namespace dovra::ep_cpu {

std::span<const KernelRow> reduce_family_rows();
std::span<const AdmissionRow> reduce_family_admission_rows();
std::span<const KernelRow> norm_ops_family_rows();
std::span<const AdmissionRow> norm_ops_family_admission_rows();
std::span<const KernelRow> clip_family_rows();
std::span<const AdmissionRow> clip_family_admission_rows();

}  // namespace dovra::ep_cpu
