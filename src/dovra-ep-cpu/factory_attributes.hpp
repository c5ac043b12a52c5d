// What the simple kernel factories read from a node, settled once per
// created kernel with every default applied; kernels never look at the node.
//
// Reading goes through the typed readers (attributes.hpp): a missing
// attribute takes its default, one stored with another kind is refused at
// kernel creation, naming the node and the attribute.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu {

struct GemmAttributes {
  float alpha = 1.0f;
  float beta = 1.0f;
  bool trans_a = false;
  bool trans_b = false;
  friend bool operator==(const GemmAttributes&, const GemmAttributes&) = default;
};
ep::EpResult<GemmAttributes> read_gemm_attributes(const ir::Node& node);

struct SplitAttributes {
  int64_t axis = 0;
  std::optional<std::vector<int64_t>> split;  // a copy the kernel owns
  std::optional<int64_t> num_outputs;
  friend bool operator==(const SplitAttributes&, const SplitAttributes&) = default;
};
ep::EpResult<SplitAttributes> read_split_attributes(const ir::Node& node);

// ArgMax and ArgMin read the same attributes and differ in what they select.
struct ArgReduceAttributes {
  int64_t axis = 0;
  bool select_max = true;
  bool keepdims = true;  // off only by an Int 0
  bool select_last_index = false;
  friend bool operator==(const ArgReduceAttributes&, const ArgReduceAttributes&) = default;
};
ep::EpResult<ArgReduceAttributes> read_arg_reduce_attributes(const ir::Node& node, bool select_max);

// The activations of the parameterised activation kernel, in its order.
enum class Activation : uint8_t {
  Elu, LeakyRelu, HardSigmoid, Selu, ThresholdedRelu, Swish, Silu, Celu, Mish,
};

// One activation with the parameters it uses; the others stay unset.
struct ActivationParams {
  Activation kind = Activation::Elu;
  std::optional<float> alpha;
  std::optional<float> beta;
  std::optional<float> gamma;
  friend bool operator==(const ActivationParams&, const ActivationParams&) = default;
};
// Elu, Celu, HardSigmoid, Selu, Mish and Silu ("com.microsoft"), by the
// node's operator type.
ep::EpResult<ActivationParams> read_activation_params(const ir::Node& node, Activation kind);

// QuickGelu's alpha (default 1.702).
ep::EpResult<float> read_quick_gelu_alpha(const ir::Node& node);

// The bytes the Constant kernel writes: the first of "value" (tensor data),
// "value_float", "value_floats", "value_int", "value_ints" present with the
// kind it is read as, scalars little-endian. An attribute of another kind is
// passed over for the next one. None when no form applies (the string and
// sparse forms are not read); the kernel then fails when it runs, with
// kConstantWithoutPayload.
std::optional<std::vector<uint8_t>> constant_payload(const ir::Node& node);
inline constexpr std::string_view kConstantWithoutPayload = "Constant: no supported value attribute";

}  // namespace dovra::ep_cpu
