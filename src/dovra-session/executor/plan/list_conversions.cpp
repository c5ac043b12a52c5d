#include "dovra-session/executor/plan/list_conversions.hpp"

namespace dovra::session {

namespace si = shape_inference;

std::optional<std::vector<Extents>> concrete_shape_list(std::span<const std::vector<ir::Dim>> shapes) {
  std::vector<Extents> out;
  out.reserve(shapes.size());
  for (const auto& shape : shapes) {
    Extents dims;
    for (const ir::Dim& d : shape) {
      auto e = d.static_extent();
      if (!e) return std::nullopt;
      dims.push_back(*e);
    }
    out.push_back(std::move(dims));
  }
  return out;
}

std::optional<std::vector<int64_t>> constant_dim_values(std::span<const si::DimExpr> exprs) {
  std::vector<int64_t> out;
  for (const si::DimExpr& e : exprs) {
    auto c = e.as_constant();
    if (!c) return std::nullopt;
    out.push_back(*c);
  }
  return out;
}

std::optional<Extents> constant_extents(std::span<const si::DimExpr> exprs) {
  Extents out;
  for (const si::DimExpr& e : exprs) {
    auto c = e.as_constant();
    if (!c || *c < 0) return std::nullopt;
    out.push_back(static_cast<uint64_t>(*c));
  }
  return out;
}

std::optional<std::vector<int64_t>> positive_dims(std::span<const int64_t> dims) {
  for (int64_t d : dims)
    if (d <= 0) return std::nullopt;
  return std::vector<int64_t>(dims.begin(), dims.end());
}

std::optional<std::vector<si::DimExpr>> constant_dim_exprs(std::span<const int64_t> dims) {
  std::vector<si::DimExpr> out;
  for (int64_t d : dims) {
    if (d < 0) return std::nullopt;
    out.push_back(si::DimExpr::constant(d));
  }
  return out;
}

std::vector<ir::Dim> static_dim_list(std::span<const int64_t> dims) {
  std::vector<ir::Dim> out;
  out.reserve(dims.size());
  for (int64_t d : dims) out.push_back(ir::Dim::fixed(static_cast<uint64_t>(d)));
  return out;
}

std::vector<std::vector<ir::Dim>> static_shape_list(std::span<const std::vector<int64_t>> shapes) {
  std::vector<std::vector<ir::Dim>> out;
  out.reserve(shapes.size());
  for (const auto& s : shapes) out.push_back(static_dim_list(s));
  return out;
}

std::vector<std::pair<uint64_t, int64_t>> non_unit_extent_strides(std::span<const uint64_t> extents,
                                                                  std::span<const int64_t> strides) {
  std::vector<std::pair<uint64_t, int64_t>> out;
  size_t n = std::min(extents.size(), strides.size());
  for (size_t i = 0; i < n; ++i)
    if (extents[i] != 1) out.emplace_back(extents[i], strides[i]);
  return out;
}

std::vector<ir::DataType> input_element_types(const ir::Graph& graph, const ir::GraphView& view,
                                              std::span<const std::optional<uint32_t>> slots) {
  std::vector<ir::DataType> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) out.push_back(slot ? view.value(graph, *slot).dtype : ir::DataType::Undefined);
  return out;
}

std::vector<std::pair<Extents, ir::DataType>> tensor_dims_and_types(std::span<const Tensor* const> tensors) {
  std::vector<std::pair<Extents, ir::DataType>> out;
  out.reserve(tensors.size());
  for (const Tensor* t : tensors) out.emplace_back(t->shape(), t->dtype());
  return out;
}

std::vector<ir::ValueId> float32_value_ids(const ir::Graph& graph) {
  std::vector<ir::ValueId> out;
  graph.values.for_each([&](const ir::Value& v) {
    if (v.dtype == ir::DataType::Float32) out.push_back(v.id);
  });
  return out;
}

std::vector<std::pair<ir::ValueId, ir::InitializerData>> float32_initializers(const ir::Graph& graph) {
  std::vector<std::pair<ir::ValueId, ir::InitializerData>> out;
  for (const auto& [id, data] : graph.initializers) {
    ir::DataType t = data.is_inline() ? data.inline_data()->dtype : data.external()->dtype;
    if (t == ir::DataType::Float32) out.emplace_back(id, data);
  }
  return out;
}

std::vector<std::string_view> input_value_names(const ir::Graph& graph,
                                                std::span<const std::optional<ir::ValueId>> inputs) {
  std::vector<std::string_view> out;
  out.reserve(inputs.size());
  for (const auto& v : inputs) {
    if (!v) {
      out.emplace_back("<absent>");
      continue;
    }
    const ir::Value& value = graph.value(*v);
    out.push_back(value.name ? std::string_view(*value.name) : std::string_view("<unnamed>"));
  }
  return out;
}

std::vector<std::string_view> output_value_names(const ir::Graph& graph, std::span<const ir::ValueId> outputs) {
  std::vector<std::string_view> out;
  out.reserve(outputs.size());
  for (ir::ValueId v : outputs) {
    const ir::Value& value = graph.value(v);
    out.push_back(value.name ? std::string_view(*value.name) : std::string_view("<unnamed>"));
  }
  return out;
}

}  // namespace dovra::session
