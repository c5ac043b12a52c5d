#include "dovra-ep-cpu/registration_table.hpp"

#include <string>
#include <vector>

#include "dovra-ep-cpu/ops/activation.hpp"
#include "dovra-ep-cpu/ops/arithmetic.hpp"
#include "dovra-ep-cpu/ops/compare_registration.hpp"
#include "dovra-ep-cpu/ops/gemm.hpp"
#include "dovra-ep-cpu/ops/manipulation.hpp"
#include "dovra-ep-cpu/ops/manipulation_more.hpp"
#include "dovra-ep-cpu/ops/normalization.hpp"
#include "dovra-ep-cpu/ops/reduce_registration.hpp"
#include "dovra-ep-cpu/ops/softmax.hpp"

namespace dovra::ep_cpu {

std::span<const FamilyRows> cpu_kernel_families() {
  // Kernel families add their row function here as they are built, keeping
  // the convolution and normalisation families first.
  static const std::vector<FamilyRows> families{
      &matmul_family_rows, &softmax_family_rows, &normalization_family_rows, &norm_ops_family_rows,
      &reduce_family_rows, &clip_family_rows, &arithmetic_family_rows, &activation_family_rows,
      &compare_family_rows, &logical_family_rows, &bitwise_family_rows, &cast_family_rows,
      &manipulation_family_rows, &manipulation_more_family_rows};
  return families;
}

void register_rows(KernelRegistry& registry, std::span<const KernelRow> rows,
                   const RegistrationContext& context) {
  for (const KernelRow& row : rows) {
    registry.insert(KernelKey{std::string(row.op_type), std::string(row.domain), row.since_version},
                    row.make_factory(context));
  }
}

void register_cpu_kernels(KernelRegistry& registry, const RegistrationContext& context) {
  for (FamilyRows family : cpu_kernel_families()) register_rows(registry, family(), context);
}

}  // namespace dovra::ep_cpu
