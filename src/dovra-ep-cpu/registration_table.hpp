// The rows that decide which nodes the CPU provider runs, and with which
// kernel factory.
//
// Each kernel family contributes its own rows through one row function
// listed in registration_table.cpp; registering an operator is adding a row
// there, with its admission row (admission.hpp) when the operator checks its
// inputs up front.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "dovra-ep-cpu/kernel_registry.hpp"

namespace dovra::ep_cpu {

// The shared objects the registry hands to the factories that need them
// (for example the weight-offload host cache and the einsum record, which
// arrive with their kernels).
struct RegistrationContext {};

struct KernelRow {
  std::string_view op_type;
  std::string_view domain;  // "" for the default domain; never "ai.onnx"
  uint64_t since_version = 0;
  // A new factory object for this row (the registry owns it).
  std::unique_ptr<ep::KernelFactory> (*make_factory)(const RegistrationContext& context) = nullptr;
};

// One kernel family's rows, in registration order.
using FamilyRows = std::span<const KernelRow> (*)();

// Inserts the rows of every family, in family order.
void register_cpu_kernels(KernelRegistry& registry, const RegistrationContext& context);
void register_rows(KernelRegistry& registry, std::span<const KernelRow> rows,
                   const RegistrationContext& context);

// The families whose rows register_cpu_kernels inserts.
std::span<const FamilyRows> cpu_kernel_families();

}  // namespace dovra::ep_cpu
