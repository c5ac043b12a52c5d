// Half-precision decode: on a GPU session whose 4-bit MatMulNBits weights
// carry float32 scales, the whole graph is moved to float16 before the
// optimizer sees it, so decode runs in half precision end to end.
#pragma once

#include <cstdint>
#include <span>

#include "dovra-ir/graph.hpp"
#include "dovra-loader/weight_store.hpp"
#include "dovra-support/bytes.hpp"

namespace dovra::session {

// Rewrites `graph` to float16 when both switches are on and a MatMulNBits
// node has float32 initializer scales; true when the graph was rewritten.
// Never fails: a float32 initializer whose bytes the store cannot supply is
// left as it is.
bool rewrite_graph_to_fp16(ir::Graph& graph, const loader::WeightStore& weights, bool enabled,
                           bool device_gpu);

// Rewrites one node's attributes: a Cast to float becomes a Cast to float16,
// float32 tensor attributes become float16, and attribute graphs are retyped
// recursively.
void rewrite_node_to_fp16(ir::Node& node);

// Little-endian float32 numbers to little-endian float16, rounding to
// nearest even; a trailing partial number is ignored.
support::Bytes convert_f32_bytes_to_f16(std::span<const uint8_t> bytes);

}  // namespace dovra::session
