// What Scan and Loop do around a body run: checking a Scan body against
// its node, cutting one slice of a scan input, collecting the scan outputs
// of every iteration and stacking them into the node's outputs. Slices and
// accumulated outputs are host byte copies; sub-byte element types are
// refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-session/executor/run/child_executors.hpp"

namespace dovra::session {

// Dims of one slice and its element type, from the declarations; used only
// when the node runs no iteration. Absent when they cannot be told.
struct ScanElementSpec {
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> element_dims;
};
using ScanOutputSpec = std::optional<ScanElementSpec>;

class ScanAccumulator {
 public:
  // Appends one iteration's output; every slice must match the first.
  SessionResult<void> append(const RuntimeValue& slice);
  uint64_t count() const { return count_; }
  bool has_slices() const { return dtype_.has_value(); }
  std::optional<ir::DataType> dtype() const { return dtype_; }
  const std::vector<uint64_t>& element_dims() const { return element_dims_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint64_t> element_dims_;
  std::vector<uint8_t> bytes_;
  uint64_t count_ = 0;
  std::optional<ir::DataType> dtype_;
};

// A finished output tensor's contents.
struct HostTensorBytes {
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> dims;
  std::vector<uint8_t> bytes;
};

struct ScanSlice {
  std::vector<uint64_t> dims;
  std::vector<uint8_t> bytes;
};

// `axis` is normalised; `index` is the position along it.
SessionResult<ScanSlice> slice_scan_input(const Tensor& input, uint64_t axis, uint64_t index, size_t input_number);

// The state dtypes and dims before the first iteration.
struct StateSpec {
  ir::DataType dtype = ir::DataType::Undefined;
  std::vector<uint64_t> dims;
  bool sequence = false;
};
StateSpec state_spec(const RuntimeValue& v);

// A state (or loop-carried value) keeps the element type and dims it
// started with: `what` names it in the message ("state output" for Scan,
// "loop-carried output" for Loop). Sequences are not compared.
SessionResult<void> check_state_output(std::string_view op, std::string_view what, size_t index,
                                       const StateSpec& want, const RuntimeValue& got);

struct ScanCounts {
  size_t states = 0;        // M
  size_t scan_inputs = 0;   // N
  size_t scan_outputs = 0;  // K
};

SessionResult<std::vector<ScanOutputSpec>> check_scan_body(const Executor& ex, const ir::Node& node, ScanCounts counts,
                                                           std::span<const RuntimeValue> states,
                                                           std::span<const RuntimeValue> scan_inputs,
                                                           std::span<const int64_t> input_axes,
                                                           std::span<const int64_t> output_axes,
                                                           const ResolvedShapes& resolved);
SessionResult<std::vector<ScanOutputSpec>> loop_scan_output_specs(const Executor& ex, const ir::Node& node,
                                                                  const ir::Graph& body, size_t carried,
                                                                  const ResolvedShapes& resolved);

// One Scan iteration: the new states and the scan-output slices.
struct ScanStep {
  std::vector<RuntimeValue> states;
  std::vector<RuntimeValue> slices;
};
SessionResult<ScanStep> run_scan_body(Executor& ex, const SubgraphCall& call, std::span<const RuntimeValue> states,
                                      std::span<const Tensor> slices, size_t scan_outputs,
                                      std::span<const StateSpec> specs);

SessionResult<HostTensorBytes> finish_scan_output(ScanAccumulator acc, int64_t axis, int64_t direction, size_t output,
                                                  const ScanOutputSpec& spec);
SessionResult<HostTensorBytes> finish_loop_scan_output(ScanAccumulator acc, const ScanOutputSpec& spec, size_t output);

// Writes a finished tensor as the node output `value`, settling the
// output's element type when the plan left it open.
SessionResult<void> write_result_tensor(Executor& ex, ir::ValueId value, const HostTensorBytes& result,
                                        ResolvedShapes& resolved, const RunBindings& bindings);

}  // namespace dovra::session
