#include "dovra-ep-cpu/task_runtime/qmoe_attributes.hpp"

#include <fmt/format.h>

#include <string>

namespace dovra::ep_cpu::task_runtime {

namespace {

ep::EpError qmoe_failure(const std::string& message) {
  return ep::EpError::kernel_failed(fmt::format("QMoE: {}", message));
}

}  // namespace

ep::EpResult<int64_t> integer_attribute_or(const ir::Node& node, std::string_view name,
                                           int64_t fallback) {
  const ir::AttributeValue* attr = node.attribute(name);
  if (attr == nullptr) return fallback;
  if (const int64_t* v = attr->as_int()) return *v;
  return support::err(qmoe_failure(fmt::format("attribute {} must be an integer", name)));
}

ep::EpResult<QmoeQuantAttributes> parse_qmoe_quant_attributes(const ir::Node& node) {
  QmoeQuantAttributes out;
  out.expert_weight_bits = DOVRA_TRY(integer_attribute_or(node, "expert_weight_bits", 4));
  int64_t bits = out.expert_weight_bits;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8)
    return support::err(
        qmoe_failure(fmt::format("expert_weight_bits must be one of {{1, 2, 4, 8}}, got {}", bits)));
  out.block_size = DOVRA_TRY(integer_attribute_or(node, "block_size", 0));
  int64_t block = out.block_size;
  if (block < 16 || (block & (block - 1)) != 0)
    return support::err(qmoe_failure(
        fmt::format("block_size must be a power of two and at least 16, got {}", block)));
  // quant_type is checked, not kept: "int" is the only scheme implemented.
  if (const ir::AttributeValue* quant = node.attribute("quant_type")) {
    std::optional<std::string_view> text = quant->as_str();
    if (!text) return support::err(qmoe_failure("attribute quant_type must be a string"));
    if (*text != "int")
      return support::err(qmoe_failure(fmt::format(
          "quant_type='{}' is unsupported; this kernel implements integer affine QMoE only", *text)));
  }
  return out;
}

}  // namespace dovra::ep_cpu::task_runtime
