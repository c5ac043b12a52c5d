// The executor's per-value storage and the rules that size and read it.
//
// A value lives in exactly one of three places: its own buffer (sized for
// the shape recorded beside it), a view into another value's buffer, or a
// session tensor. Buffers are resized only when the shape changes, so
// steady-state runs allocate nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/graph.hpp"
#include "dovra-session/executor/state/value_map.hpp"
#include "dovra-session/session_error.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::session {

// Part of another value's buffer; views never chain.
struct ValueView {
  ir::ValueId source;
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;  // in elements
  uint64_t byte_offset = 0;
};

// Each table is indexed by value id (value_map.hpp), so a step reaches its
// operands' storage without hashing.
struct ValueTables {
  ValueMap<ep::DeviceBuffer> buffers;
  ValueMap<std::vector<uint64_t>> shapes;  // same keys as buffers
  ValueMap<ValueView> views;
  ValueSet view_sources;
  ValueMap<Tensor> tensors;
};

using SymbolBindings = std::unordered_map<ir::SymbolId, uint64_t>;
// A run's concrete dims per value.
using ResolvedShapes = ValueMap<std::vector<uint64_t>>;

// "name", else "value#{}".
std::string value_label(const ir::Graph& graph, ir::ValueId value);

// Matches declared dims against concrete ones, binding unbound symbols on
// the way; bindings made before a mismatch stay.
bool bind_symbolic_dims(std::span<const ir::Dim> declared, std::span<const uint64_t> concrete,
                        SymbolBindings& bindings);

// The value's concrete dims under `bindings`, or none while a symbol is unbound.
std::optional<std::vector<uint64_t>> resolve_dims(std::span<const ir::Dim> declared,
                                                  const SymbolBindings& bindings);

// Makes the value's buffer fit `dims`: kept when the dims are unchanged,
// otherwise the old one goes back to the provider and a new one (at least
// one byte, 64-byte aligned) is made.
SessionResult<void> ensure_value_buffer(ValueTables& tables, const ep::ExecutionProvider& provider,
                                        ir::ValueId value, ir::DataType dtype,
                                        std::span<const uint64_t> dims);

// The value's contents as host bytes, gathering views from their source.
// Fewer bytes than the shape needs is an error, never a short answer.
SessionResult<std::vector<uint8_t>> materialize_value(const ValueTables& tables,
                                                      const ep::ExecutionProvider& provider,
                                                      const ir::Graph& graph, ir::ValueId value,
                                                      std::span<const uint64_t> dims,
                                                      ir::DataType dtype);
// The same contents written once into `dst`, which holds exactly the
// storage bytes of (dtype, dims); nothing is zeroed or staged first.
SessionResult<void> materialize_value_into(const ValueTables& tables, const ep::ExecutionProvider& provider,
                                           const ir::Graph& graph, ir::ValueId value,
                                           std::span<const uint64_t> dims, ir::DataType dtype,
                                           std::span<uint8_t> dst);
// The same contents as a new host tensor on the process-wide CPU provider.
SessionResult<Tensor> materialize_value_tensor(const ValueTables& tables, const ep::ExecutionProvider& provider,
                                               const ir::Graph& graph, ir::ValueId value,
                                               std::span<const uint64_t> dims, ir::DataType dtype);

}  // namespace dovra::session
