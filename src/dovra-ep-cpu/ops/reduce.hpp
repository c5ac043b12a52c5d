// The ten Reduce operators (ReduceMean, ReduceSum, ReduceMax, ReduceMin,
// ReduceProd, ReduceSumSquare, ReduceL1, ReduceL2, ReduceLogSum,
// ReduceLogSumExp) and the arg-reductions ArgMax and ArgMin.
//
// The output's dims come from shape inference; the kernels write the reduced
// values in row-major order of the kept axes, which fills the output the
// same way with or without keepdims.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/admission.hpp"
#include "dovra-ep-cpu/cpu_kernel.hpp"
#include "dovra-ep-cpu/kernels/reduce/reduce.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

struct ReduceAttributes {
  std::optional<std::vector<int64_t>> axes;  // as written; normalised when run
  bool keepdims = true;
  bool noop_with_empty_axes = false;
};

// "axes" only as Ints, "keepdims" off only by an Int 0, "noop_with_empty_axes"
// on only by a non-zero Int; other kinds count as absent.
ReduceAttributes read_reduce_attributes(const ir::Node& node);

// The operator a kind serves ("ReduceSum", ..., "ReduceMean").
std::string_view reduce_op_name(ReduceKind kind);

// The reduced-axis mask: axes from a present input 1, else the attribute; an
// absent or empty list reduces every axis, or none under
// noop_with_empty_axes.
ep::EpResult<std::vector<uint8_t>> resolve_reduce_axes(const ReduceAttributes& attrs,
                                                       std::string_view name,
                                                       std::span<const ep::TensorView> inputs,
                                                       size_t rank);

// ReduceSum to ReduceLogSumExp: float paths for Float32, Float16, BFloat16
// (computed in f32) and Float64 (computed in f64); Sum, Max, Min and Prod also
// on Int32 and Int64, Max and Min also on Bool.
class ReduceKernel : public CpuKernel<> {
 public:
  ReduceKernel(ReduceAttributes attrs, ReduceKind kind) : attrs_(std::move(attrs)), kind_(kind) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  ReduceKind kind() const { return kind_; }
  const ReduceAttributes& attributes() const { return attrs_; }

 private:
  ReduceAttributes attrs_;
  ReduceKind kind_;
};

// ReduceMean: the float paths of ReduceKernel, each mean a division by the
// reduced element count.
class ReduceMeanKernel final : public ReduceKernel {
 public:
  explicit ReduceMeanKernel(ReduceAttributes attrs)
      : ReduceKernel(std::move(attrs), ReduceKind::Mean) {}
  // Only the data may arrive as a view; the axes tensor comes contiguous.
  bool accepts_strided_input(uint64_t input) const override { return input == 0; }
};

// ArgMax and ArgMin: Int64 positions along one axis, ties to the first
// position (the last under select_last_index); a NaN never wins unless it
// stands first.
struct ArgReduceSettings {
  int64_t axis = 0;
  bool select_min = false;
  bool keepdims = true;
  bool select_last_index = false;
};

class ArgReduceKernel final : public CpuKernel<> {
 public:
  explicit ArgReduceKernel(ArgReduceSettings settings) : settings_(settings) {}
  ep::EpResult<void> execute(std::span<const ep::TensorView> inputs,
                             std::span<ep::TensorViewMut> outputs) const override;
  const ArgReduceSettings& settings() const { return settings_; }

 private:
  ArgReduceSettings settings_;
};

ArgReduceSettings read_arg_reduce_settings(const ir::Node& node, bool select_min);

// Registration and admission rows of the reductions and arg-reductions.

}  // namespace dovra::ep_cpu
