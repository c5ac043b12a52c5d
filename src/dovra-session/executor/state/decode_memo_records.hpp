// What the decode memos keep between runs of one executor: the shape-level
// memo (which values depend only on unchanged symbols, and their dims) and
// the step-level record (views that replays restore instead of dispatching
// the steps that made them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-ir/ids.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-session/executor/state/value_tables.hpp"

namespace dovra::session {

// The state of the last memo-eligible run.
enum class DecodeMemoState : uint8_t { None = 0, Primed = 1, Rebuilt = 2, Replayed = 3 };

// One device-bound value of a run, as far as shape resolution sees it.
struct BindingKeyEntry {
  std::vector<ir::Dim> dims;  // declared
  ir::ValueId value;
  uint8_t input = 0;  // 1 for an input binding, 0 for an output binding
  ir::DataType dtype = ir::DataType::Undefined;
  friend bool operator==(const BindingKeyEntry&, const BindingKeyEntry&) = default;
};

struct DecodePlanMemo {
  std::vector<ir::ValueId> variant_values;  // their declared dims use a variant symbol
  std::vector<BindingKeyEntry> binding_key;
  SymbolBindings symbol_snapshot;
  std::unordered_set<ir::SymbolId> variant_symbols;
  ResolvedShapes invariant_shapes;
  ValueSet resolved_values;
};

// A view some plan step made of a memo-invariant value.
struct CachedView {
  ir::ValueId value;
  ir::DataType dtype = ir::DataType::Undefined;
  ValueView view;
};

// A buffer the cached views read through, as it was when they were recorded.
struct SourceBuffer {
  ir::ValueId value;
  const std::byte* address = nullptr;
  uint64_t bytes = 0;
};

struct DispatchMemoRecord {
  // Step by step in plan order: each skippable step's outputs in slot order.
  std::vector<CachedView> views;
  std::vector<SourceBuffer> sources;  // one per distinct view source
  std::vector<uint32_t> skip_steps;   // ascending plan-step indices
  uint64_t elided = 0;                // dispatches a replay saves
};

struct DecodeMemoCounters {
  uint64_t primed = 0;
  uint64_t rebuilt = 0;
  uint64_t replayed = 0;
  uint64_t ineligible = 0;
  uint64_t views_reused = 0;
  uint64_t dispatch_elided = 0;
};

}  // namespace dovra::session
