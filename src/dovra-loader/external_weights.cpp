#include "dovra-loader/external_weights.hpp"
#include "dovra-loader/proto_tensor.hpp"

#include <fmt/format.h>

#include "dovra-loader/external_data.hpp"
#include "dovra-loader/external_path.hpp"
#include "dovra-loader/lossy_utf8.hpp"
#include "dovra-loader/tensor_payload.hpp"
#include "dovra-support/text.hpp"

namespace dovra::loader {
namespace {

using ir::ExternalInitializer;
using support::Result;

// Turns locations into checked windows of mapped files, for one model.
class ExternalResolver {
 public:
  ExternalResolver(std::string_view model_dir, WeightStore& store)
      : model_dir_(model_dir), store_(store) {}

  // `entry.path` holds the location as written; the result holds the
  // resolved path. `explicit_length` is what the model stated, if anything.
  Result<ExternalInitializer, LoadError> resolve(std::string_view name, ExternalInitializer entry,
                                                 std::optional<uint64_t> explicit_length) {
    auto joined = resolve_external_data_path(model_dir_, entry.path);
    if (!joined) return support::err(LoadError::ExternalDataPath{entry.path, joined.error().reason});
    DOVRA_TRY(store_.map_file(*joined, FileRequest{name, entry.path, real_model_dir()}));
    entry.length = DOVRA_TRY(external_tensor_length(name, entry.dtype, entry.dims, explicit_length));
    const MappedRegion& region = *store_.find_region(*joined);
    if (!support::window_fits(entry.offset, entry.length, region.length())) {
      std::optional<uint64_t> end;
      if (entry.offset <= UINT64_MAX - entry.length) end = entry.offset + entry.length;
      return support::err(LoadError::Mmap{fmt::format(
          "external initializer {}: window [{}, {}) exceeds file {} ({} bytes)", name, entry.offset,
          support::debug_string(end), lossy_utf8(*joined), region.length())});
    }
    entry.path = std::move(*joined);
    return entry;
  }

 private:
  // Resolved once, on first need: only models with external data pay for it.
  std::string_view real_model_dir() {
    if (!real_model_dir_) real_model_dir_ = canonical_model_dir(model_dir_).value_or(model_dir_);
    return *real_model_dir_;
  }

  std::string model_dir_;
  WeightStore& store_;
  std::optional<std::string> real_model_dir_;
};

Result<ir::InitializerData, LoadError> initializer_entry(const onnx_std::TensorProto& t,
                                                         ExternalResolver& resolver) {
  auto dtype = ir::data_type_from_code(t.data_type);
  if (!dtype || *dtype == ir::DataType::Undefined)
    return support::err(
        LoadError::UnsupportedDataType{t.data_type, fmt::format("initializer {}", t.name)});
  std::vector<uint64_t> dims = clamped_dims(t.dims);
  if (t.data_location != onnx_std::TensorProto::EXTERNAL)
    return ir::InitializerData{DOVRA_TRY(tensor_data_from_proto(t, *dtype, std::move(dims)))};
  ExternalDataRef ref = DOVRA_TRY(parse_external_data_entries(t));
  ExternalInitializer written{std::move(ref.location), ref.offset, 0, *dtype, std::move(dims)};
  return ir::InitializerData{DOVRA_TRY(resolver.resolve(t.name, std::move(written), ref.length))};
}

std::string value_label(const ir::Graph& graph, ir::ValueId id) {
  const ir::Value* value = graph.try_value(id);
  if (value != nullptr && value->name) return *value->name;
  return fmt::format("<anonymous value #{}>", id.value);
}

Result<void, LoadError> resolve_nested(ir::Graph& graph, ExternalResolver& resolver);

// A nested graph: its own external initializers, then the graphs inside it.
Result<void, LoadError> resolve_graph(ir::Graph& graph, ExternalResolver& resolver) {
  for (auto& [id, entry] : graph.initializers) {
    auto* ext = std::get_if<ExternalInitializer>(&entry.v);
    if (ext == nullptr) continue;
    uint64_t stated = ext->length;
    *ext = DOVRA_TRY(resolver.resolve(value_label(graph, id), std::move(*ext), stated));
  }
  return resolve_nested(graph, resolver);
}

Result<void, LoadError> resolve_attribute_graphs(ir::Node& node, ExternalResolver& resolver) {
  for (auto& [name, attr] : node.attributes) {
    if (auto* boxed = std::get_if<support::Box<ir::Graph>>(&attr.v)) {
      DOVRA_TRY(resolve_graph(boxed->get(), resolver));
    } else if (auto* graphs = std::get_if<std::vector<ir::Graph>>(&attr.v)) {
      for (auto& g : *graphs) DOVRA_TRY(resolve_graph(g, resolver));
    }
  }
  return support::ok;
}

// Graph building keeps each body twice (in the attribute and in `subgraphs`),
// so both copies are visited; their files are mapped once all the same.
Result<void, LoadError> resolve_nested(ir::Graph& graph, ExternalResolver& resolver) {
  for (auto& [key, sub] : graph.subgraphs) DOVRA_TRY(resolve_graph(sub, resolver));
  for (ir::NodeId id : graph.nodes.ids()) DOVRA_TRY(resolve_attribute_graphs(graph.node_mut(id), resolver));
  for (auto& [key, function] : graph.model_functions) DOVRA_TRY(resolve_graph(function.body.get(), resolver));
  return support::ok;
}

}  // namespace

Result<WeightStore, LoadError> resolve_external_weights(const onnx_std::ModelProto& model,
                                                        std::string_view model_dir,
                                                        const InitializerNames& names) {
  WeightStore store;
  if (!model.graph) return store;
  ExternalResolver resolver(model_dir, store);
  for (const auto& t : model.graph->initializer) {
    auto it = names.find(t.name);
    if (it == names.end()) continue;
    store.insert(it->second, DOVRA_TRY(initializer_entry(t, resolver)));
  }
  return store;
}

Result<void, LoadError> resolve_nested_external_initializers(ir::Graph& graph,
                                                             std::string_view model_dir,
                                                             WeightStore& store) {
  ExternalResolver resolver(model_dir, store);
  return resolve_nested(graph, resolver);
}

}  // namespace dovra::loader
