#include "dovra-eager/kernel_creation.hpp"

namespace dovra::eager {

ir::Node build_eager_node(std::string_view op_type, std::string_view domain, const AttributeMap& attributes,
                          uint64_t input_count, uint64_t output_count) {
  ir::Node node;
  node.id = ir::NodeId(0);
  node.op_type = std::string(op_type);
  node.domain = std::string(domain);
  node.inputs.reserve(input_count);
  for (uint64_t i = 0; i < input_count; ++i) node.inputs.emplace_back(ir::ValueId(static_cast<uint32_t>(i)));
  node.outputs.reserve(output_count);
  for (uint64_t j = 0; j < output_count; ++j) node.outputs.push_back(ir::ValueId(static_cast<uint32_t>(input_count + j)));
  node.attributes = attributes;
  return node;
}

EagerResult<std::unique_ptr<ep::Kernel>> create_eager_kernel(const ep::ExecutionProvider& provider,
                                                             const ir::Node& node,
                                                             std::span<const std::vector<uint64_t>> input_shapes,
                                                             uint64_t opset, const ir::DeviceId& device) {
  auto kernel = provider.create_kernel(node, input_shapes, opset);
  if (kernel) return std::move(kernel).value();
  if (std::holds_alternative<ep::EpError::NoEpForOp>(kernel.error().v))
    return support::err(EagerError::NoKernel{node.op_type, node.domain, device});
  return support::err(EagerError(std::move(kernel).error()));
}

}  // namespace dovra::eager
