// Reshape, Flatten, Squeeze, Unsqueeze and Identity pass the input's elements
// through unchanged into an output whose dims the executor has decided;
// Shape and Size report an input's dims. Reshape also offers its output as a
// view of a contiguous input, so most reshapes move no bytes at all.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

ep::EpResult<std::unique_ptr<ep::Kernel>> create_reshape_kernel(const ir::Node& node, InputShapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> create_flatten_kernel(const ir::Node& node, InputShapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> create_squeeze_kernel(const ir::Node& node, InputShapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> create_unsqueeze_kernel(const ir::Node& node, InputShapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> create_identity_kernel(const ir::Node& node, InputShapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> create_shape_kernel(const ir::Node& node, InputShapes);
ep::EpResult<std::unique_ptr<ep::Kernel>> create_size_kernel(const ir::Node& node, InputShapes);

// The output dims a Reshape to `shape` gives an input of `dims` under the
// ONNX rules for 0, -1 and allowzero; none when the request is not valid.
std::optional<std::vector<uint64_t>> resolve_reshape_dims(std::span<const uint64_t> dims,
                                                          std::span<const int64_t> shape,
                                                          bool allowzero);

}  // namespace dovra::ep_cpu
