// The single node an eager call stands for, and the kernel a cache miss asks
// the provider for.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-eager/eager_error.hpp"
#include "dovra-eager/kernel_cache.hpp"
#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::eager {

// Node 0 with inputs ValueId 0..n-1 and outputs n..n+m-1; no graph and no
// value records exist, the ids only number the call's tensors by position.
ir::Node build_eager_node(std::string_view op_type, std::string_view domain, const AttributeMap& attributes,
                          uint64_t input_count, uint64_t output_count);

// The provider's kernel for the node. "Nothing registered" becomes NoKernel
// naming the call's own operator, domain and device; every other provider
// failure is passed through as Kernel.
EagerResult<std::unique_ptr<ep::Kernel>> create_eager_kernel(const ep::ExecutionProvider& provider,
                                                             const ir::Node& node,
                                                             std::span<const std::vector<uint64_t>> input_shapes,
                                                             uint64_t opset, const ir::DeviceId& device);

}  // namespace dovra::eager
