#include "dovra-session/executor/state/value_tables.hpp"

#include <cstring>

#include <fmt/format.h>

#include "dovra-session/view_geometry.hpp"
#include "dovra-support/panic.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

namespace {

SessionError overflow(std::string label, std::span<const uint64_t> dims) {
  return SessionError{SessionError::ShapeOverflow{std::move(label), {dims.begin(), dims.end()}}};
}

bool host_readable(const ep::DeviceBuffer& b) { return ep::is_host_visible(b.device().device_type); }

}  // namespace

std::string value_label(const ir::Graph& graph, ir::ValueId value) {
  const ir::Value* v = graph.try_value(value);
  if (v != nullptr && v->name && !v->name->empty()) return *v->name;
  return fmt::format("value#{}", value.value);
}

bool bind_symbolic_dims(std::span<const ir::Dim> declared, std::span<const uint64_t> concrete,
                        SymbolBindings& bindings) {
  if (declared.size() != concrete.size()) return false;
  for (size_t i = 0; i < declared.size(); ++i) {
    if (auto fixed = declared[i].static_extent()) {
      if (*fixed != concrete[i]) return false;
      continue;
    }
    ir::SymbolId s = std::get<ir::SymbolId>(declared[i].v);
    auto [it, fresh] = bindings.try_emplace(s, concrete[i]);
    if (!fresh && it->second != concrete[i]) return false;
  }
  return true;
}

std::optional<std::vector<uint64_t>> resolve_dims(std::span<const ir::Dim> declared,
                                                  const SymbolBindings& bindings) {
  std::vector<uint64_t> dims;
  for (const ir::Dim& d : declared) {
    if (auto fixed = d.static_extent()) {
      dims.push_back(*fixed);
      continue;
    }
    auto it = bindings.find(std::get<ir::SymbolId>(d.v));
    if (it == bindings.end()) return std::nullopt;
    dims.push_back(it->second);
  }
  return dims;
}

SessionResult<void> ensure_value_buffer(ValueTables& tables, const ep::ExecutionProvider& provider,
                                        ir::ValueId value, ir::DataType dtype,
                                        std::span<const uint64_t> dims) {
  if (auto it = tables.shapes.find(value);
      it != tables.shapes.end() && std::equal(it->second.begin(), it->second.end(), dims.begin(), dims.end()))
    return support::ok;
  if (auto old = tables.buffers.find(value); old != tables.buffers.end()) {
    ep::DeviceBuffer buffer = std::move(old->second);
    tables.buffers.erase(old);
    tables.shapes.erase(value);
    DOVRA_TRY(provider.deallocate(std::move(buffer)));
  }
  auto bytes = dtype == ir::DataType::Undefined ? std::nullopt : ir::checked_storage_bytes(dtype, dims);
  if (!bytes) return support::err(overflow(fmt::format("value#{}", value.value), dims));
  ep::DeviceBuffer buffer = DOVRA_TRY(provider.allocate(std::max<uint64_t>(*bytes, 1), 64));
  tables.buffers.insert_or_assign(value, std::move(buffer));
  tables.shapes.insert_or_assign(value, std::vector<uint64_t>(dims.begin(), dims.end()));
  return support::ok;
}

SessionResult<void> materialize_value_into(const ValueTables& tables, const ep::ExecutionProvider& provider,
                                           const ir::Graph& graph, ir::ValueId value, std::span<const uint64_t> dims,
                                           ir::DataType dtype, std::span<uint8_t> dst) {
  auto bytes = dtype == ir::DataType::Undefined ? std::nullopt : ir::checked_storage_bytes(dtype, dims);
  if (!bytes) return support::err(overflow(value_label(graph, value), dims));
  if (dst.size() != *bytes)
    support::panic(fmt::format("materialize_value_into: {} destination bytes for {} storage bytes", dst.size(), *bytes));
  auto short_value = [&](uint64_t held) {
    // A value smaller than its shape asks for would hand back a short
    // answer that readers take for the whole value.
    return support::err(SessionError::internal(
        fmt::format("{} holds {} bytes but its shape {} needs {}", value_label(graph, value), held,
                    support::display_list(std::vector<uint64_t>(dims.begin(), dims.end())), *bytes)));
  };
  if (auto t = tables.tensors.find(value); t != tables.tensors.end()) {
    const Tensor& tensor = t->second;
    if (tensor.buffer().len() < *bytes) return short_value(tensor.buffer().len());
    if (host_readable(tensor.buffer())) {
      copy_dense_bytes(std::as_writable_bytes(dst), std::span(tensor.buffer().data(), tensor.buffer().len()));
      return support::ok;
    }
    std::vector<uint8_t> host(tensor.buffer().len());
    DOVRA_TRY(tensor.provider()->download_to_host(tensor.buffer(), host));
    std::copy_n(host.begin(), *bytes, dst.begin());
    return support::ok;
  }
  if (auto v = tables.views.find(value); v != tables.views.end()) {
    const ValueView& view = v->second;
    auto src = tables.buffers.find(view.source);
    if (src == tables.buffers.end())
      return support::err(SessionError::internal(fmt::format(
          "view value#{} aliases missing source buffer value#{}", value.value, view.source.value)));
    auto elem = view_element_size(dtype);
    if (!elem)
      return support::err(SessionError::internal(
          fmt::format("cannot materialize sub-byte view value#{}", value.value)));
    std::vector<uint8_t> staged;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(src->second.data());
    if (!host_readable(src->second)) {
      staged.resize(src->second.len());
      DOVRA_TRY(provider.download_to_host(src->second, staged));
      base = staged.data();
    }
    auto count = ir::checked_element_count(view.shape);
    uint64_t view_bytes = 0;
    if (!count || __builtin_mul_overflow(*count, *elem, &view_bytes) || view_bytes != *bytes)
      return support::err(SessionError::internal(fmt::format(
          "view value#{} of shape {} does not fill its shape {}", value.value, support::display_list(view.shape),
          support::display_list(std::vector<uint64_t>(dims.begin(), dims.end())))));
    gather_strided_bytes(std::as_writable_bytes(dst), std::as_bytes(std::span(base, src->second.len())), view.shape,
                         view.strides, view.byte_offset, *elem);
    return support::ok;
  }
  if (auto b = tables.buffers.find(value); b != tables.buffers.end()) {
    if (b->second.len() < *bytes) return short_value(b->second.len());
    if (host_readable(b->second)) {
      copy_dense_bytes(std::as_writable_bytes(dst), std::span(b->second.data(), b->second.len()));
      return support::ok;
    }
    DOVRA_TRY(provider.download_to_host(b->second, dst));
    return support::ok;
  }
  return support::err(SessionError::internal(fmt::format("{} not produced", value_label(graph, value))));
}

SessionResult<std::vector<uint8_t>> materialize_value(const ValueTables& tables, const ep::ExecutionProvider& provider,
                                                      const ir::Graph& graph, ir::ValueId value,
                                                      std::span<const uint64_t> dims, ir::DataType dtype) {
  auto bytes = dtype == ir::DataType::Undefined ? std::nullopt : ir::checked_storage_bytes(dtype, dims);
  if (!bytes) return support::err(overflow(value_label(graph, value), dims));
  std::vector<uint8_t> host(*bytes);
  DOVRA_TRY(materialize_value_into(tables, provider, graph, value, dims, dtype, host));
  return host;
}

SessionResult<Tensor> materialize_value_tensor(const ValueTables& tables, const ep::ExecutionProvider& provider,
                                               const ir::Graph& graph, ir::ValueId value,
                                               std::span<const uint64_t> dims, ir::DataType dtype) {
  auto bytes = dtype == ir::DataType::Undefined ? std::nullopt : ir::checked_storage_bytes(dtype, dims);
  if (!bytes) return support::err(overflow(value_label(graph, value), dims));
  Tensor out = DOVRA_TRY(Tensor::allocate_cpu(dtype, std::vector<uint64_t>(dims.begin(), dims.end())));
  std::span<uint8_t> storage(reinterpret_cast<uint8_t*>(out.buffer().data()), static_cast<size_t>(*bytes));
  DOVRA_TRY(materialize_value_into(tables, provider, graph, value, dims, dtype, storage));
  return out;
}

}  // namespace dovra::session
