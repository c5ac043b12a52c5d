#include "dovra-session/lazy_weights.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace dovra::session {

namespace {

ep::WeightHandleError invalid(std::string reason) {
  return ep::WeightHandleError{ep::WeightHandleError::InvalidResident{std::move(reason)}};
}

std::optional<WeightConsumerKind> consumer_kind(const ir::Node& n) {
  if (n.domain.empty() && n.op_type == "MatMul") return WeightConsumerKind::MatMul;
  if (n.domain == "com.microsoft" && n.op_type == "MatMulNBits") return WeightConsumerKind::MatMulNBits;
  if (n.domain == "pkg.dovra" && n.op_type == "BlockQuantizedMoE") return WeightConsumerKind::BlockQuantizedMoE;
  if ((n.domain == "com.microsoft" || n.domain.empty()) && n.op_type == "QMoE") return WeightConsumerKind::QMoE;
  return std::nullopt;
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

std::vector<std::string> lazy_weight_protocols(const ep::ExecutionProvider&) { return {}; }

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
  auto protocols = lazy_weight_protocols(provider);
  if (std::find(protocols.begin(), protocols.end(), "dovra") == protocols.end()) return out;
  // Initializers read only by weight consumers, never graph outputs; their
  // first consumer names the kind. Ascending value ids keep the order fixed.
  std::vector<ir::ValueId> ids;
  for (const auto& [id, _] : graph.initializers) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), [](ir::ValueId a, ir::ValueId b) { return a.value < b.value; });
  for (ir::ValueId id : ids) {
    const ir::Value& value = graph.value(id);
    std::vector<ir::NodeId> consumers = graph.consumers(id);
    if (value.is_graph_output || consumers.empty()) continue;
    std::sort(consumers.begin(), consumers.end(), [](ir::NodeId a, ir::NodeId b) { return a.value < b.value; });
    auto kind = consumer_kind(graph.node(consumers.front()));
    bool all = std::all_of(consumers.begin(), consumers.end(),
                           [&](ir::NodeId n) { return consumer_kind(graph.node(n)).has_value(); });
    if (!kind || !all) continue;
    const ir::InitializerData& init = graph.initializers.at(id);
    auto window = store->external_window(init);
    if (!window) continue;
    const ir::ExternalInitializer* ext = init.external();
    std::vector<int64_t> dims;
    for (uint64_t d : ext != nullptr ? ext->dims : init.inline_data()->dims) dims.push_back(static_cast<int64_t>(d));
    ir::DataType dtype = ext != nullptr ? ext->dtype : init.inline_data()->dtype;
    auto source = std::make_shared<const LazyWeightSource>(dims, init, store, dtype);
    auto handle = LazyWeightHandle::create(*kind, dtype, dims, {*window}, std::move(source));
    if (!handle)
      return support::err(SessionError::internal(
          fmt::format("cannot create lazy weight handle for value#{}: {}", id.value, handle.error().display())));
    out.handles.insert_or_assign(id, std::move(handle).value());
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
