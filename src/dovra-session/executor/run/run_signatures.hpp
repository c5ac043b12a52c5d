// What a run binds, described so later runs can tell whether state kept
// from an earlier run (the decode memo, persistent bindings) still applies.
// Neither builder sorts; a caller comparing two signatures sorts both first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/executor/state/run_bindings.hpp"

namespace dovra::session {

// A bound value as the executor declared it.
struct ValueSignatureEntry {
  std::vector<ir::Dim> dims;
  ir::ValueId value;
  bool is_input = false;
  ir::DataType dtype = ir::DataType::Undefined;
  friend bool operator==(const ValueSignatureEntry&, const ValueSignatureEntry&) = default;
};

// A bound value as its binding describes it: dims, the memory it names
// (address and capacity) and its element type.
struct BindingSignatureEntry {
  std::vector<uint64_t> dims;
  std::array<uint64_t, 2> buffer_words{};
  ir::ValueId value;
  bool is_input = false;
  ir::DataType dtype = ir::DataType::Undefined;
  friend bool operator==(const BindingSignatureEntry&, const BindingSignatureEntry&) = default;
};

// Inputs first, then outputs. Every bound value has declared entries; a miss
// is a broken build ("no entry found for key").
std::vector<ValueSignatureEntry> value_signature(const ExecutorPlan& plan, const RunBindings& bindings);
std::vector<BindingSignatureEntry> binding_signature(const RunBindings& bindings);

// A Float32 value's contents widened to f64; none for any other type or
// when its bytes cannot be read.
std::optional<std::vector<double>> read_host_float_values(const Executor& ex, ir::ValueId value,
                                                          std::span<const uint64_t> dims, ir::DataType dtype);

}  // namespace dovra::session
