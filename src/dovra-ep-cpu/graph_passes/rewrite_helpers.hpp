// What the CPU provider's graph passes share: pattern checks over producer
// links and consumer sets, initializer reads, the primitives that create new
// initializers under names no other value or node carries, and the closing
// validation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-optimizer/pass.hpp"

namespace dovra::ep_cpu::graph_passes {

using ir::DataType;
using ir::Graph;
using ir::NodeId;
using ir::ValueId;
using optimizer::ByteSourceRef;
using optimizer::PassResult;

// "" or "ai.onnx".
bool is_default_domain(std::string_view domain);
// The node is `op_type` in exactly `domain` with these slot counts.
bool node_is(const ir::Node& node, std::string_view op_type, std::string_view domain, size_t inputs,
             size_t outputs);

// Ids of the live nodes `anchor` accepts, ascending; fixed before a pass
// rewrites anything.
template <class Anchor>
std::vector<ir::NodeId> candidates(const ir::Graph& g, Anchor anchor) {
  std::vector<ir::NodeId> ids;
  g.nodes.for_each([&](const ir::Node& n) {
    if (anchor(n)) ids.push_back(n.id);
  });
  return ids;
}

// Linear scan of the (short) graph output list.
bool is_graph_output(const ir::Graph& g, ir::ValueId v);
// The value's consumers are exactly one node, and it is `node`.
bool used_only_by(const ir::Graph& g, ir::ValueId v, ir::NodeId node);
// The one node reading the value, or none for zero or several readers.
std::optional<ir::NodeId> sole_consumer(const ir::Graph& g, ir::ValueId v);
// The producer of `v` when it is live and `v` is its only output.
const ir::Node* sole_output_producer(const ir::Graph& g, ir::ValueId v);
// The static extent of a shape entry; none for a symbol.
std::optional<uint64_t> static_dim(const ir::Dim& d);

// An initializer's element type and recorded dims, inline or external.
struct InitializerInfo {
  ir::DataType dtype;
  std::span<const uint64_t> dims;
  const ir::InitializerData* entry;
};
std::optional<InitializerInfo> initializer_info(const ir::Graph& g, ir::ValueId v);
// The value's initializer bytes; none without an initializer or when external
// bytes cannot be resolved.
std::optional<support::Bytes> initializer_bytes(const ir::Graph& g, ir::ValueId v, const ByteSourceRef& weights);
// An initializer of `dtype` with exactly `dims` whose data holds exactly the
// bytes those dims promise; its bytes, else none.
std::optional<support::Bytes> exact_initializer_bytes(const ir::Graph& g, ir::ValueId v, ir::DataType dtype,
                                                      std::span<const uint64_t> dims, const ByteSourceRef& weights);

// Removes the value's initializer once nothing reads it and it is neither a
// graph input nor a graph output; the value itself stays.
void drop_unused_initializer(ir::Graph& g, ir::ValueId v);

// None when the count is not a multiple of 4.
std::optional<std::vector<float>> f32_values_from_bytes(std::span<const uint8_t> bytes);
support::Bytes bytes_from_f32_values(std::span<const float> values);
support::Bytes bytes_from_i64_values(std::span<const int64_t> values);

// An Int attribute greater than 0.
std::optional<int64_t> positive_int_attribute(const ir::Node& node, std::string_view name);
// Absent gives `fallback`; an Int >= 0 gives its value; anything else none.
std::optional<int64_t> int_attribute_or(const ir::Node& node, std::string_view name, int64_t fallback);

// Hands out names no value or node of the graph or of its subgraphs carries:
// a taken name gets the first free "_<n>" suffix. The taken set is gathered
// on the first request, so passes that never rewrite never walk the graph.
class NameAllocator {
 public:
  explicit NameAllocator(const ir::Graph& g) : graph_(g) {}
  std::string claim(std::string base);

 private:
  const ir::Graph& graph_;
  std::optional<std::unordered_set<std::string>> taken_;
};

// A new value with a fresh name and no initializer.
ir::ValueId add_named_value(ir::Graph& g, NameAllocator& names, std::string name, ir::DataType dtype,
                            std::vector<ir::Dim> shape);
// A new constant: a value of static shape `dims` holding `data` inline.
ir::ValueId add_initializer(ir::Graph& g, NameAllocator& names, std::string name, ir::DataType dtype,
                            std::vector<uint64_t> dims, support::Bytes data);

// A Split on `axis` with the sizes as an input. It carries its own version so
// a model importing an opset older than that form still reads it this way.
ir::Node split_node(std::string name, ir::ValueId input, ir::ValueId sizes, std::vector<ir::ValueId> outputs,
                    int64_t axis);

// The closing step of every pass: a graph that changed must validate, and a
// failure names the pass (rewrites are not undone).
PassResult<> finish_run(const optimizer::GraphPass& pass, const ir::Graph& g, bool changed);

}  // namespace dovra::ep_cpu::graph_passes
