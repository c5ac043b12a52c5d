#include "dovra-session/executor/run/input_binding.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "dovra-support/panic.hpp"

namespace dovra::session {

namespace {

template <class Map, class Key>
const auto& at_or_fault(const Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) support::panic("no entry found for key");
  return it->second;
}

std::string symbol_label(const ir::Graph& graph, ir::SymbolId symbol) {
  std::optional<std::string> name = symbol_declared_name(graph, symbol);
  return name ? *name : fmt::format("symbol#{}", symbol.value);
}

// The declared dims as "[batch, 3]", symbols by name.
std::string declared_dims_text(const ir::Graph& graph, std::span<const ir::Dim> declared) {
  std::vector<std::string> parts;
  for (const ir::Dim& d : declared) {
    std::optional<ir::SymbolId> s = d.symbol();
    parts.push_back(s ? symbol_label(graph, *s) : std::to_string(*d.static_extent()));
  }
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// The declared sizes when every dim is static; empty when any is symbolic.
std::vector<uint64_t> declared_static_dims(std::span<const ir::Dim> declared) {
  std::vector<uint64_t> out;
  for (const ir::Dim& d : declared) {
    if (!d.is_static()) return {};
    out.push_back(*d.static_extent());
  }
  return out;
}

}  // namespace

SessionResult<void> bind_value_symbols(const ExecutorPlan& plan, std::string_view name, ir::ValueId value,
                                       ir::DataType dtype, std::span<const uint64_t> dims,
                                       SymbolBindings& table) {
  ir::DataType declared_type = at_or_fault(plan.declared_types, value);
  if (declared_type != dtype)
    return support::err(SessionError::DtypeMismatch{std::string(name), std::string(ir::data_type_name(declared_type)),
                                                    std::string(ir::data_type_name(dtype))});
  // A graph input declared without a shape takes whatever the caller feeds.
  if (plan.undeclared_shapes.contains(value)) return support::ok;
  const std::vector<ir::Dim>& declared = at_or_fault(plan.declared_shapes, value);
  if (declared.size() != dims.size())
    return support::err(SessionError::RankMismatch{std::string(name), declared.size(), dims.size()});
  for (size_t i = 0; i < dims.size(); ++i) {
    if (std::optional<ir::SymbolId> s = declared[i].symbol()) {
      auto [it, fresh] = table.try_emplace(*s, dims[i]);
      if (!fresh && it->second != dims[i])
        return support::err(SessionError::SymbolConflict{symbol_label(plan.graph, *s), it->second, dims[i]});
    } else if (*declared[i].static_extent() != dims[i]) {
      return support::err(SessionError::ShapeMismatch{std::string(name), declared_static_dims(declared),
                                                      std::vector<uint64_t>(dims.begin(), dims.end()),
                                                      declared_dims_text(plan.graph, declared)});
    }
  }
  return support::ok;
}

SessionResult<FedInputs> bind_symbols(const ExecutorPlan& plan, std::span<const HostInput> inputs) {
  FedInputs fed;
  fed.values.reserve(inputs.size());
  for (const HostInput& input : inputs) {
    auto it = plan.input_names.find(std::string(input.name));
    if (it == plan.input_names.end()) return support::err(SessionError::InputNotFound{std::string(input.name)});
    DOVRA_TRY(bind_value_symbols(plan, input.name, it->second, input.tensor.dtype(), input.tensor.shape(), fed.symbols));
    fed.values.push_back(it->second);
  }
  return fed;
}

namespace {

// The caller's memory can stand in for the value's buffer only when nothing
// could tell the difference: same size, host memory on the provider's own
// device, aligned to its element size (the kernels read whole elements
// through unaligned vector loads), and never written by the run (a graph
// output would hand the caller's memory back as a result).
bool can_borrow(const ExecutorPlan& plan, const ep::ExecutionProvider& provider, ir::ValueId value,
                ir::DataType dtype, std::span<const uint8_t> host) {
  if (host.empty() || !ep::is_host_visible(provider.device().device_type)) return false;
  const uint64_t element = std::max<uint64_t>(ir::storage_bytes(dtype, 1), 1);
  if (reinterpret_cast<uintptr_t>(host.data()) % element != 0) return false;
  return !plan.graph.value(value).is_graph_output;
}

// The alignment the address really has, up to the 64 bytes of the
// executor's own buffers.
uint64_t address_alignment_up_to_64(const void* p) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  return std::min<uint64_t>(address & (~address + 1), 64);
}

// The caller's memory takes the value's place for this run. A buffer of
// the value's own that fits waits aside; one that does not goes back to the
// provider, and none is made: a borrowed input (a captured weight, say)
// never costs a second allocation of its size.
SessionResult<void> borrow_input(ValueTables& values, const ep::ExecutionProvider& provider, ir::ValueId value,
                                 std::span<const uint64_t> dims, std::span<const uint8_t> host,
                                 std::vector<BorrowedInput>& borrowed) {
  ep::DeviceBuffer view = ep::DeviceBuffer::from_borrowed_parts(const_cast<uint8_t*>(host.data()), provider.device(),
                                                                host.size(), address_alignment_up_to_64(host.data()));
  auto slot = values.buffers.find(value);
  const std::vector<uint64_t>* sized = values.shapes.get(value);
  if (slot != values.buffers.end() && sized != nullptr && std::equal(sized->begin(), sized->end(), dims.begin(), dims.end())) {
    borrowed.push_back({value, std::exchange(slot->second, std::move(view))});
    return support::ok;
  }
  if (slot != values.buffers.end()) {
    ep::DeviceBuffer old = std::move(slot->second);
    values.buffers.erase(slot);
    DOVRA_TRY(provider.deallocate(std::move(old)));
  }
  values.buffers.insert_or_assign(value, std::move(view));
  values.shapes.insert_or_assign(value, std::vector<uint64_t>(dims.begin(), dims.end()));
  borrowed.push_back({value, std::nullopt});
  return support::ok;
}

}  // namespace

SessionResult<BindCounts> bind_inputs(const ExecutorPlan& plan, ExecutorBuffers& buffers,
                                      const ep::ExecutionProvider& provider, std::span<const HostInput> inputs,
                                      std::span<const ir::ValueId> values, std::vector<BorrowedInput>& borrowed) {
  if (values.size() != inputs.size()) support::panic("every input has its graph value");
  BindCounts counts;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ir::ValueId value = values[i];
    const Tensor& tensor = inputs[i].tensor;
    std::span<const uint8_t> host = tensor.host_bytes();
    if (can_borrow(plan, provider, value, tensor.dtype(), host)) {
      DOVRA_TRY(borrow_input(buffers.values, provider, value, tensor.shape(), host, borrowed));
      counts.borrowed_bytes += host.size();
      continue;
    }
    DOVRA_TRY(ensure_value_buffer(buffers.values, provider, value, tensor.dtype(), tensor.shape()));
    auto slot = buffers.values.buffers.find(value);
    if (slot == buffers.values.buffers.end()) support::panic("input value has a buffer");
    auto uploaded = provider.upload_from_host(host, slot->second);
    if (!uploaded) return support::err(SessionError::Ep{std::move(uploaded).error()});
    counts.host_bytes += host.size();
  }
  return counts;
}

void restore_borrowed_inputs(ExecutorBuffers& buffers, std::vector<BorrowedInput>& borrowed) {
  // Latest first, so a value borrowed twice ends with its own buffer.
  for (auto it = borrowed.rbegin(); it != borrowed.rend(); ++it) {
    if (it->own) {
      buffers.values.buffers.insert_or_assign(it->value, std::move(*it->own));
    } else {
      buffers.values.buffers.erase(it->value);
      buffers.values.shapes.erase(it->value);
    }
  }
  borrowed.clear();
}

}  // namespace dovra::session
