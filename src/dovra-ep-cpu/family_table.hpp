// The one table that decides which nodes the CPU provider runs, with which
// kernel factory, and what it checks up front.
//
// Each kernel family contributes its rows through one row function listed in
// family_table.cpp. A row names the operator, its domain and since-version,
// the factory, and optionally an admission check. Registration inserts every
// row; admission runs the check of the row the registry serves the node
// from, so an operator is written once and both walks see the same list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

class KernelRegistry;

// The shared objects the registry hands to the factories that need them
// (for example the weight-offload host cache and the einsum record, which
// arrive with their kernels).
struct RegistrationContext {};

// What an admission check sees; the lists run parallel to the node's inputs
// and may be shorter when the caller knows less.
struct AdmissionInput {
  const ir::Node& node;
  uint64_t opset = 0;
  std::span<const std::vector<ir::Dim>> shapes;
  std::span<const ir::DataType> types;
};

// The refusal text, or nothing when the node passes.
using AdmissionCheck = std::optional<std::string> (*)(const AdmissionInput& input);

// Operators that can tell up front that a node will not run (wrong element
// types, unsupported attributes, impossible shapes) carry a check, so the
// model is refused when the session is built with a message saying why, not
// at its first run. Without a check the node is taken as the factory will
// take it.
struct FamilyRow {
  std::string_view op_type;
  std::string_view domain;  // "" for the default domain; never "ai.onnx"
  uint64_t since_version = 0;
  // A new factory object for this row (the registry owns it).
  std::unique_ptr<ep::KernelFactory> (*make_factory)(const RegistrationContext& context) = nullptr;
  AdmissionCheck check = nullptr;
};

// A kernel family: a concept name and its rows, in registration order.
struct KernelFamily {
  std::string_view name;
  std::span<const FamilyRow> (*rows)();
};

// Every family, in registration order.
std::span<const KernelFamily> cpu_kernel_families();
// The rows of every family, in family order.
std::span<const FamilyRow> cpu_kernel_rows();

// Inserts the rows, in order.
void register_rows(KernelRegistry& registry, std::span<const FamilyRow> rows,
                   const RegistrationContext& context);
// Inserts the rows of every family.
void register_cpu_kernels(KernelRegistry& registry, const RegistrationContext& context);

}  // namespace dovra::ep_cpu
