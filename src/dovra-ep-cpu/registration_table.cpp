#include "dovra-ep-cpu/registration_table.hpp"

#include <string>
#include <vector>

#include "dovra-ep-cpu/ops/gemm.hpp"

namespace dovra::ep_cpu {

std::span<const FamilyRows> cpu_kernel_families() {
  // Kernel families add their row function here as they are built, keeping
  // the convolution and normalisation families first.
  static const std::vector<FamilyRows> families{&matmul_family_rows};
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
