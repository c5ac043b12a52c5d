// Weights whose bytes stay in the model's mapped external data files until a
// kernel reads them: lazy weight handles, their shared source, the resident
// weight a source materialises into, the per-expert splits of QMoE weights
// met on the way, and the resolver through which kernels read mapped bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "dovra-ep-api/ep_error.hpp"
#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-loader/expert_regions.hpp"
#include "dovra-loader/weight_store.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// A weight whose bytes are in memory; the byte count always matches its
// element type and dims.
struct ResidentWeight {
  std::vector<int64_t> dims;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  ir::DataType element_type = ir::DataType::Undefined;

  static support::Result<ResidentWeight, ep::WeightHandleError> create(
      ir::DataType element_type, std::vector<int64_t> dims, std::shared_ptr<const std::vector<uint8_t>> bytes);
};

// Where a lazily bound weight's bytes come from; shared by its handles and
// keeping the weight store (and its mappings) alive.
class LazyWeightSource {
 public:
  LazyWeightSource(std::vector<int64_t> dims, ir::InitializerData initializer,
                   std::shared_ptr<const loader::WeightStore> store, ir::DataType dtype)
      : dims_(std::move(dims)), initializer_(std::move(initializer)), store_(std::move(store)), dtype_(dtype) {}

  // Reads the bytes now; a failure message when they are gone or do not
  // match the weight's type and dims.
  support::Result<ResidentWeight, std::string> materialize() const;

  const std::vector<int64_t>& dims() const { return dims_; }
  ir::DataType dtype() const { return dtype_; }

 private:
  std::vector<int64_t> dims_;
  ir::InitializerData initializer_;
  std::shared_ptr<const loader::WeightStore> store_;
  ir::DataType dtype_;
};

// An initializer's dims and element type, inline or external.
const std::vector<uint64_t>& initializer_dims(const ir::InitializerData& entry);
ir::DataType initializer_dtype(const ir::InitializerData& entry);

// What kind of node consumes a weight; nodes of any other kind are not
// weight consumers.
enum class WeightConsumerKind : uint8_t { MatMul = 0, BlockQuantizedMoE = 1, QMoE = 2, MatMulNBits = 3 };

// Only the empty domain is the default one here: a MatMul spelled in
// "ai.onnx" is not recognised.
std::optional<WeightConsumerKind> weight_consumer_kind(std::string_view domain, std::string_view op_type);

// An initializer read only by weight consumers: not produced by a node, not a
// graph output. The lowest-numbered consumer names the kind.
struct PlaceableWeight {
  ir::ValueId value;
  ir::NodeId first_consumer;
  WeightConsumerKind kind = WeightConsumerKind::MatMul;
};
// Ascending value ids.
std::vector<PlaceableWeight> collect_placeable_weights(const ir::Graph& graph);

struct LazyWeightHandle {
  std::vector<int64_t> dims;
  std::vector<loader::ExternalWindow> regions;  // never empty
  std::shared_ptr<const LazyWeightSource> source;
  WeightConsumerKind consumer_kind = WeightConsumerKind::MatMul;
  ir::DataType dtype = ir::DataType::Undefined;

  static support::Result<LazyWeightHandle, ep::WeightHandleError> create(
      WeightConsumerKind kind, ir::DataType dtype, std::vector<int64_t> dims,
      std::vector<loader::ExternalWindow> regions, std::shared_ptr<const LazyWeightSource> source);
};

// How a QMoE weight's experts are laid out: the quantisation, the scales'
// third dim (blocks per row) and the weight's three dims.
struct QmoeLayout {
  uint64_t bits = 0;
  uint64_t block_size = 0;
  uint64_t scale_cols = 0;
  std::array<uint64_t, 3> weight_dims{};
  friend bool operator==(const QmoeLayout&, const QmoeLayout&) = default;
};
struct QmoeExpertLayout {
  std::optional<QmoeLayout> layout;
  uint32_t count = 1;
  bool layout_missing = true;  // exactly when `layout` is absent
  friend bool operator==(const QmoeExpertLayout&, const QmoeExpertLayout&) = default;
};
using QmoeLayoutTable = std::unordered_map<ir::ValueId, QmoeExpertLayout>;

// Adds (or replaces) the entry of the weight input at `weight`, taking its
// layout from the scales input at `scales` when both are 3-d initializers
// (directly or through one Cast).
void register_qmoe_expert_layout(const ir::Graph& graph, std::span<const std::optional<ir::ValueId>> inputs,
                                 size_t scales, size_t weight, uint64_t bits, uint64_t block_size,
                                 QmoeLayoutTable& table);
// The layouts of every qualifying QMoE node's weight inputs, in arena order,
// so a weight two nodes share takes the later node's layout.
QmoeLayoutTable qmoe_layout_table(const ir::Graph& graph);

// A weight's split into per-expert byte ranges: the weight store's catalog
// (whose status says why a weight could not be cut), or no layout at all.
struct ExpertSplitOutcome {
  struct LayoutMissing {};
  std::variant<loader::ExpertCatalog, LayoutMissing> v;

  const loader::ExpertCatalog* catalog() const { return std::get_if<loader::ExpertCatalog>(&v); }
  // Experts can be loaded one at a time: every expert has a byte range.
  bool pageable() const { return catalog() != nullptr && catalog()->status.validated(); }
};
ExpertSplitOutcome split_expert_regions(const ir::InitializerData& entry, const QmoeExpertLayout& layout);
using ExpertRegionTable = std::unordered_map<ir::ValueId, ExpertSplitOutcome>;

struct LazyWeightHandles {
  std::unordered_map<ir::ValueId, LazyWeightHandle> handles;
  // QMoE weights with a registered layout, whether or not they were cut.
  ExpertRegionTable expert_regions;
};

// The lazy-weight protocol names a provider accepts: its feature keys (none
// for the CPU provider).
std::set<std::string> lazy_weight_protocols(const ep::ExecutionProvider& provider);

// For providers that accept the "dovra" protocol: one handle per placeable
// weight held in a mapped external window, and the expert split of every
// QMoE weight with a layout; both empty otherwise.
SessionResult<LazyWeightHandles> create_lazy_weight_handles(const ir::Graph& graph,
                                                            const std::shared_ptr<const loader::WeightStore>& store,
                                                            const ep::ExecutionProvider& provider);

// The initializer supplying `value`, directly or through one Cast.
const ir::InitializerData* initializer_through_cast(const ir::Graph& graph, ir::ValueId value);

// Mapped bytes for kernels that read lazy weights.
class WeightRegionResolver {
 public:
  explicit WeightRegionResolver(const loader::WeightStore& store) : store_(store) {}
  support::Result<support::Bytes, std::string> window(uint64_t region_id, uint64_t offset, uint64_t len) const;
  std::optional<support::Bytes> region(uint64_t region_id) const;

 private:
  const loader::WeightStore& store_;
};

}  // namespace dovra::session
