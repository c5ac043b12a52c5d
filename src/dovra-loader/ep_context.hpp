// EPContext nodes: partitions an execution provider compiled ahead of time,
// whose context travels inline in the node or in a cache file beside the model.
//
// The loader never runs these nodes; the session build reads their attributes
// and resolves their context bytes through the functions here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovra-ir/graph.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-support/bytes.hpp"
#include "dovra-support/result.hpp"

namespace dovra::loader {

struct EpContextAttributes {
  std::optional<std::string> source;
  std::optional<std::string> ep_sdk_version;
  std::optional<std::string> partition_name;
  const ir::Node* node = nullptr;  // borrowed from the graph
  ir::NodeId node_id;
  bool main_context = true;
  bool external = false;  // "ep_cache_context" names a cache file (embed_mode 0)

  // The attributes of an EPContext node ("EPContext" in "com.microsoft"),
  // or none for any other node. Unexpected attribute kinds read as defaults.
  static std::optional<EpContextAttributes> from_node(const ir::Node& node);
};

// The resolved context of one node.
struct EpCacheContext {
  struct Embedded {
    support::Bytes bytes;
  };
  struct Mapped {
    std::string path;      // the resolved cache file
    support::Bytes bytes;  // the whole file, mapped read-only; keeps the mapping alive
  };
  std::variant<Embedded, Mapped> v;

  const support::Bytes& bytes() const {
    return v.index() == 0 ? std::get<0>(v).bytes : std::get<1>(v).bytes;
  }
};

// The text of a String attribute holding valid UTF-8, else none.
std::optional<std::string> string_attribute(const ir::Node& node, std::string_view name);

// Every live EPContext node of `graph`, in node-id order.
std::vector<EpContextAttributes> collect_ep_context_nodes(const ir::Graph& graph);

// The node's context bytes: its own attribute, or its cache file under
// `model_dir` (same path rule as external weights), mapped anew on each call.
support::Result<EpCacheContext, LoadError> map_ep_cache_context(std::string_view model_dir,
                                                                 const EpContextAttributes& attrs);

}  // namespace dovra::loader
