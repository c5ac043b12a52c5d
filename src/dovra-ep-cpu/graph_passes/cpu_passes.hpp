// The CPU provider's own graph rewrites, run by the executor build after the
// session's optimisation. Each keeps every graph output's value, name and
// position; a match it cannot prove safe stays as it is.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "dovra-optimizer/pass.hpp"

namespace dovra::ep_cpu {
class KernelRegistry;
}

namespace dovra::ep_cpu::graph_passes {

using optimizer::ByteSourceRef;
using optimizer::GraphPass;
using optimizer::PassResult;

// Mul(x, Sigmoid(x)) becomes Swish(x).
class CpuSiluFusion final : public GraphPass {
 public:
  std::string_view name() const override { return "CpuSiluFusion"; }
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override;
};

// SiLU(gate) * up with gate and up 4-bit MatMulNBits projections of one input
// becomes one MatMulNBits of both widths followed by a Split.
class CpuProjectionFusion final : public GraphPass {
 public:
  explicit CpuProjectionFusion(bool enabled) : enabled_(enabled) {}
  std::string_view name() const override { return "CpuProjectionFusion"; }
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override;

 private:
  bool enabled_;
};

// Add(MatMulNBits(x), b) moves b into the MatMulNBits bias slot.
class CpuMatMulNBitsBiasFusion final : public GraphPass {
 public:
  std::string_view name() const override { return "CpuMatMulNBitsBiasFusion"; }
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override;
};

// MatMuls (or FusedMatMulBias nodes) reading one activation with constant
// weights become one wider product followed by a Split.
class CpuSiblingProjectionMerge final : public GraphPass {
 public:
  std::string_view name() const override { return "CpuSiblingProjectionMerge"; }
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override;
};

// Conv -> BatchNormalization [-> Relu] becomes one Conv with folded weights
// and bias (and the "activation" attribute when the Relu is absorbed).
class CpuConvBatchNormActivationFusion final : public GraphPass {
 public:
  std::string_view name() const override { return "CpuConvBatchNormActivationFusion"; }
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override;
};

// The provider's pass list, built afresh from the environment on every call.
// Operator fusion leaves out the fused operators `registry` cannot run.
std::vector<std::shared_ptr<GraphPass>> cpu_graph_passes(const KernelRegistry& registry);

}  // namespace dovra::ep_cpu::graph_passes
