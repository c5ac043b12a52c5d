#include "dovra-ep-cpu/family_table.hpp"

#include <string>
#include <vector>

#include "dovra-ep-cpu/kernel_registry.hpp"

// The CPU kernel families, in registration order: the one list both
// registration and admission walk. Each family defines its row function
// `<name>_family_rows` beside its factories; adding a family is adding its
// name here.
#define DOVRA_CPU_KERNEL_FAMILIES(X)                                                         \
  X(convolution) X(pooling) X(normalization) X(matmul) X(softmax) X(reduce) X(clip) X(arithmetic) X(activation)       \
  X(compare) X(logical) X(bitwise) X(cast) X(manipulation) X(indexing) X(generators)        \
  X(selection) X(scans) X(predicates) X(attention) X(matmul_nbits) X(quantization) X(resize) X(col2im)     \
  X(causal_conv) X(grid_sample) X(signal)

namespace dovra::ep_cpu {

#define DOVRA_DECLARE_FAMILY(name) std::span<const FamilyRow> name##_family_rows();
DOVRA_CPU_KERNEL_FAMILIES(DOVRA_DECLARE_FAMILY)
#undef DOVRA_DECLARE_FAMILY

std::span<const KernelFamily> cpu_kernel_families() {
#define DOVRA_FAMILY_ENTRY(name) KernelFamily{#name, &name##_family_rows},
  static const KernelFamily kFamilies[] = {DOVRA_CPU_KERNEL_FAMILIES(DOVRA_FAMILY_ENTRY)};
#undef DOVRA_FAMILY_ENTRY
  return kFamilies;
}

std::span<const FamilyRow> cpu_kernel_rows() {
  static const std::vector<FamilyRow> rows = [] {
    std::vector<FamilyRow> all;
    for (const KernelFamily& family : cpu_kernel_families()) {
      auto r = family.rows();
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  }();
  return rows;
}

void register_rows(KernelRegistry& registry, std::span<const FamilyRow> rows,
                   const RegistrationContext& context) {
  for (const FamilyRow& row : rows) {
    registry.insert(KernelKey{std::string(row.op_type), std::string(row.domain), row.since_version},
                    row.make_factory(context));
  }
}

void register_cpu_kernels(KernelRegistry& registry, const RegistrationContext& context) {
  register_rows(registry, cpu_kernel_rows(), context);
}

}  // namespace dovra::ep_cpu
