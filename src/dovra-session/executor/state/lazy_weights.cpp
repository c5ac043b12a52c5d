#include "dovra-session/executor/state/lazy_weights.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace dovra::session {

namespace {

ep::WeightHandleError invalid(std::string reason) {
  return ep::WeightHandleError{ep::WeightHandleError::InvalidResident{std::move(reason)}};
}

bool input_present(std::span<const std::optional<ir::ValueId>> inputs, size_t index) {
  return index < inputs.size() && inputs[index].has_value();
}

// The quantisation of a QMoE node whose attributes qualify: bits 1, 2, 4 or
// 8 (4 when unset) and a positive block size.
std::optional<std::pair<uint64_t, uint64_t>> qmoe_quantisation(const ir::Node& node) {
  uint64_t bits = 4;
  if (const ir::AttributeValue* a = node.attribute("expert_weight_bits")) {
    const int64_t* v = a->as_int();
    if (v == nullptr || *v < 0) return std::nullopt;
    bits = static_cast<uint64_t>(*v);
  }
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return std::nullopt;
  const ir::AttributeValue* block = node.attribute("block_size");
  const int64_t* block_size = block != nullptr ? block->as_int() : nullptr;
  if (block_size == nullptr || *block_size <= 0) return std::nullopt;
  return std::pair{bits, static_cast<uint64_t>(*block_size)};
}

}  // namespace

support::Result<ResidentWeight, ep::WeightHandleError> ResidentWeight::create(
    ir::DataType element_type, std::vector<int64_t> dims, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  uint64_t count = 1;
  bool zero = false;
  for (int64_t d : dims) {
    // Read as unsigned: a negative dim is an enormous one.
    uint64_t u = static_cast<uint64_t>(d);
    if (u == 0) {
      zero = true;
      continue;
    }
    if (__builtin_mul_overflow(count, u, &count)) return support::err(invalid("resident weight element count overflow"));
  }
  if (zero) count = 0;
  std::optional<uint64_t> expected;
  if (element_type != ir::DataType::Undefined) {
    std::vector<uint64_t> flat{count};
    expected = ir::checked_storage_bytes(element_type, flat);
  }
  if (!expected) return support::err(invalid("resident weight byte count overflow"));
  if (*expected > static_cast<uint64_t>(INT64_MAX))
    return support::err(invalid(fmt::format("resident weight byte count {} exceeds the largest signed size value", *expected)));
  uint64_t have = bytes ? bytes->size() : 0;
  if (have != *expected)
    return support::err(invalid(fmt::format("resident weight has {} bytes, expected {}", have, *expected)));
  return ResidentWeight{std::move(dims), std::move(bytes), element_type};
}

support::Result<ResidentWeight, std::string> LazyWeightSource::materialize() const {
  auto bytes = store_->initializer_bytes(initializer_);
  if (!bytes) return support::err(std::string("external weight bytes are no longer available"));
  auto copy = std::make_shared<const std::vector<uint8_t>>(bytes->to_vector());
  auto weight = ResidentWeight::create(dtype_, dims_, std::move(copy));
  if (!weight) return support::err(weight.error().display());
  return std::move(weight).value();
}

support::Result<LazyWeightHandle, ep::WeightHandleError> LazyWeightHandle::create(
    WeightConsumerKind kind, ir::DataType dtype, std::vector<int64_t> dims,
    std::vector<loader::ExternalWindow> regions, std::shared_ptr<const LazyWeightSource> source) {
  if (regions.empty()) return support::err(ep::WeightHandleError{ep::WeightHandleError::MissingRegions{}});
  return LazyWeightHandle{std::move(dims), std::move(regions), std::move(source), kind, dtype};
}

const std::vector<uint64_t>& initializer_dims(const ir::InitializerData& entry) {
  if (const ir::TensorData* t = entry.inline_data()) return t->dims;
  return entry.external()->dims;
}

ir::DataType initializer_dtype(const ir::InitializerData& entry) {
  if (const ir::TensorData* t = entry.inline_data()) return t->dtype;
  return entry.external()->dtype;
}

std::set<std::string> lazy_weight_protocols(const ep::ExecutionProvider& provider) { return provider.feature_keys(); }

std::optional<WeightConsumerKind> weight_consumer_kind(std::string_view domain, std::string_view op_type) {
  if (domain == "com.microsoft") {
    if (op_type == "QMoE") return WeightConsumerKind::QMoE;
    if (op_type == "MatMulNBits") return WeightConsumerKind::MatMulNBits;
  } else if (domain == "pkg.dovra") {
    if (op_type == "BlockQuantizedMoE") return WeightConsumerKind::BlockQuantizedMoE;
  } else if (domain.empty() && op_type == "MatMul") {
    return WeightConsumerKind::MatMul;
  }
  return std::nullopt;
}

std::vector<PlaceableWeight> collect_placeable_weights(const ir::Graph& graph) {
  std::vector<ir::ValueId> ids;
  ids.reserve(graph.initializers.size());
  for (const auto& [id, _] : graph.initializers) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), [](ir::ValueId a, ir::ValueId b) { return a.value < b.value; });
  std::vector<PlaceableWeight> out;
  for (ir::ValueId id : ids) {
    const ir::Value& value = graph.value(id);
    // Consumer sets are sorted, so the first node is the lowest-numbered.
    std::vector<ir::NodeId> consumers = graph.consumers(id);
    if (consumers.empty() || value.producer || value.is_graph_output) continue;
    std::optional<WeightConsumerKind> first;
    bool all = true;
    for (ir::NodeId n : consumers) {
      const ir::Node& node = graph.node(n);
      auto kind = weight_consumer_kind(node.domain, node.op_type);
      if (!kind) {
        all = false;
        break;
      }
      if (!first) first = kind;
    }
    if (all) out.push_back({id, consumers.front(), *first});
  }
  return out;
}

void register_qmoe_expert_layout(const ir::Graph& graph, std::span<const std::optional<ir::ValueId>> inputs,
                                 size_t scales, size_t weight, uint64_t bits, uint64_t block_size,
                                 QmoeLayoutTable& table) {
  if (!input_present(inputs, weight)) return;
  const ir::InitializerData* w = initializer_through_cast(graph, *inputs[weight]);
  if (w == nullptr) return;
  QmoeExpertLayout entry;
  const ir::InitializerData* s = input_present(inputs, scales) ? initializer_through_cast(graph, *inputs[scales]) : nullptr;
  if (s != nullptr && initializer_dims(*s).size() == 3 && initializer_dims(*w).size() == 3) {
    const auto& wd = initializer_dims(*w);
    entry.layout = QmoeLayout{bits, block_size, initializer_dims(*s)[2], {wd[0], wd[1], wd[2]}};
    entry.layout_missing = false;
  }
  table.insert_or_assign(*inputs[weight], entry);
}

QmoeLayoutTable qmoe_layout_table(const ir::Graph& graph) {
  QmoeLayoutTable table;
  graph.nodes.for_each([&](const ir::Node& node) {
    if (node.op_type != "QMoE" || (node.domain != "com.microsoft" && !node.domain.empty())) return;
    auto quant = qmoe_quantisation(node);
    if (!quant) return;
    const auto& in = node.inputs;
    auto add = [&](size_t scales, size_t weight) {
      register_qmoe_expert_layout(graph, in, scales, weight, quant->first, quant->second, table);
    };
    // (scales, weight) pairs of the three expert projections; the optional
    // third weight of each only when present.
    add(3, 2);
    add(3, 3);
    if (input_present(in, 11)) add(3, 11);
    add(6, 5);
    add(6, 6);
    if (input_present(in, 12)) add(6, 12);
    if (input_present(in, 8)) {
      add(9, 8);
      add(9, 9);
      if (input_present(in, 13)) add(9, 13);
    }
  });
  return table;
}

ExpertSplitOutcome split_expert_regions(const ir::InitializerData& entry, const QmoeExpertLayout& layout) {
  if (!layout.layout) return {ExpertSplitOutcome::LayoutMissing{}};
  const QmoeLayout& l = *layout.layout;
  loader::ExpertLayout expected;
  expected.block = loader::ExpertBlockLayout{l.bits, l.block_size, l.scale_cols};
  expected.experts = l.weight_dims[0];
  expected.rows = l.weight_dims[1];
  expected.cols = l.weight_dims[2];
  return {loader::expert_catalog(entry, expected)};
}

const ir::InitializerData* initializer_through_cast(const ir::Graph& graph, ir::ValueId value) {
  if (auto it = graph.initializers.find(value); it != graph.initializers.end()) return &it->second;
  const ir::Value* v = graph.try_value(value);
  if (v == nullptr || !v->producer) return nullptr;
  const ir::Node* cast = graph.try_node(*v->producer);
  if (cast == nullptr || cast->op_type != "Cast" || !cast->domain.empty() || cast->inputs.empty() ||
      !cast->inputs[0])
    return nullptr;
  auto it = graph.initializers.find(*cast->inputs[0]);
  return it == graph.initializers.end() ? nullptr : &it->second;
}

SessionResult<LazyWeightHandles> create_lazy_weight_handles(const ir::Graph& graph,
                                                            const std::shared_ptr<const loader::WeightStore>& store,
                                                            const ep::ExecutionProvider& provider) {
  LazyWeightHandles out;
  if (!lazy_weight_protocols(provider).contains("dovra")) return out;
  const QmoeLayoutTable layouts = qmoe_layout_table(graph);
  for (const PlaceableWeight& weight : collect_placeable_weights(graph)) {
    const ir::InitializerData& init = graph.initializers.at(weight.value);
    if (weight.kind == WeightConsumerKind::QMoE && !layouts.empty())
      if (auto layout = layouts.find(weight.value); layout != layouts.end())
        out.expert_regions.insert_or_assign(weight.value, split_expert_regions(init, layout->second));
    auto window = store->external_window(init);
    if (!window) continue;
    std::vector<int64_t> dims(initializer_dims(init).begin(), initializer_dims(init).end());
    ir::DataType dtype = initializer_dtype(init);
    auto source = std::make_shared<const LazyWeightSource>(dims, init, store, dtype);
    auto handle = LazyWeightHandle::create(weight.kind, dtype, std::move(dims), {*window}, std::move(source));
    if (!handle)
      return support::err(SessionError::internal(fmt::format("cannot create lazy weight handle for value#{}: {}",
                                                             weight.value.value, handle.error().display())));
    out.handles.insert_or_assign(weight.value, std::move(handle).value());
  }
  return out;
}

support::Result<support::Bytes, std::string> WeightRegionResolver::window(uint64_t region_id, uint64_t offset,
                                                                         uint64_t len) const {
  auto bytes = store_.region_window(region_id, offset, len);
  if (!bytes)
    return support::err(
        fmt::format("external mmap region id={} offset={} len={} is no longer available", region_id, offset, len));
  return std::move(*bytes);
}

std::optional<support::Bytes> WeightRegionResolver::region(uint64_t region_id) const {
  return store_.region(region_id);
}

}  // namespace dovra::session
