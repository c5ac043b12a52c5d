// Admission of a node by the CPU provider: does the registry serve it at
// this opset, do its own checks pass, and what does the provider claim.
//
// The check that runs is the one on the family row the registry serves the
// node from (family_table.hpp). Rows match on the normalised domain, so ""
// and "ai.onnx" are the same default domain here as in the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/provider_records.hpp"
#include "dovra-ep-cpu/family_table.hpp"
#include "dovra-ep-cpu/kernel_registry.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

// The whole admission: registry, then the serving row's check, then the
// claim.
ep::CompileOutcome admit_node(const KernelRegistry& registry, std::span<const FamilyRow> rows,
                              const AdmissionInput& input);

// Bytes of all inputs present in both lists, saturating; an Undefined type
// saturates the estimate.
uint64_t estimate_input_bytes(std::span<const std::vector<ir::Dim>> shapes,
                              std::span<const ir::DataType> types);

// The node's domain as messages write it: "ai.onnx" for the empty domain.
std::string_view display_domain(std::string_view domain);

}  // namespace dovra::ep_cpu
