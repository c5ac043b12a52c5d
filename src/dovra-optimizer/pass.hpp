// Graph passes and the driver that runs an ordered list of them over a graph.
//
// A pass rewrites the graph in place. The driver runs the passes one after
// the other, records one "optimize.<pass>" phase per pass when an enabled
// trace sink is installed, and stops at the first pass that fails. It does
// not validate the graph between passes: passes that need the check make it
// themselves (`verify` offers it named after the pass).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "dovra-ir/graph.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-optimizer/pass_error.hpp"
#include "dovra-support/bytes.hpp"

namespace dovra::optimizer {

// Where passes read initializer bytes that the graph only references
// (external data); the executor build backs it with its weight store.
class InitializerByteSource {
 public:
  virtual ~InitializerByteSource() = default;
  // The entry's bytes, or none when they cannot be found.
  virtual std::optional<support::Bytes> initializer_bytes(const ir::InitializerData& entry) const = 0;
};

// Null when the caller has no byte source (the session's own list).
using ByteSourceRef = std::shared_ptr<const InitializerByteSource>;

class GraphPass {
 public:
  virtual ~GraphPass() = default;
  virtual std::string_view name() const = 0;
  virtual PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const = 0;
  // Validates the whole graph; a violation names this pass and lists every
  // error found. Never changes the graph.
  virtual PassResult<> verify(const ir::Graph& graph) const;
};

// Inline data directly; external data through `weights`, none without it.
std::optional<support::Bytes> initializer_bytes_of(const ByteSourceRef& weights,
                                                   const ir::InitializerData& entry);

// Runs `passes` in order; the first failure is returned unchanged and no
// later pass runs. Passes that ran keep their changes either way.
PassResult<> run_passes(ir::Graph& graph, std::span<const std::shared_ptr<GraphPass>> passes,
                        const ByteSourceRef& weights);

}  // namespace dovra::optimizer
