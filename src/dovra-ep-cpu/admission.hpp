// Admission of a node by the CPU provider: does the registry serve it at
// this opset, do its own checks pass, and what does the provider claim.
//
// Operators that can tell up front that a node will not run (wrong element
// types, unsupported attributes, impossible shapes) register an admission
// row, so the model is refused when the session is built with a message
// saying why, not at its first run. Rows match on the normalised domain, so
// "" and "ai.onnx" are the same default domain here as in the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovra-ep-api/provider_records.hpp"
#include "dovra-ep-cpu/kernel_registry.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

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

struct AdmissionRow {
  std::string_view op_type;
  std::string_view domain;  // "" for the default domain
  AdmissionCheck check = nullptr;
};

// The rows of every CPU kernel family that checks its nodes up front.
std::span<const AdmissionRow> cpu_admission_rows();

// The whole admission: registry, then the matching rows, then the claim.
ep::CompileOutcome admit_node(const KernelRegistry& registry, std::span<const AdmissionRow> rows,
                              const AdmissionInput& input);

// Bytes of all inputs present in both lists, saturating; an Undefined type
// saturates the estimate.
uint64_t estimate_input_bytes(std::span<const std::vector<ir::Dim>> shapes,
                              std::span<const ir::DataType> types);

// The node's domain as messages write it: "ai.onnx" for the empty domain.
std::string_view display_domain(std::string_view domain);

}  // namespace dovra::ep_cpu
