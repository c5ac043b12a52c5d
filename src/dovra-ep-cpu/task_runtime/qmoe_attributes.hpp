// The QMoE factory's checks of the quantisation attributes, made before a
// kernel is built so a bad node fails at creation with its own text.
#pragma once

#include <cstdint>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/records.hpp"

namespace dovra::ep_cpu::task_runtime {

// The quantisation half of the QMoE attributes; the common mixture-of-experts
// attributes are read by the shared MoE reader before these.
struct QmoeQuantAttributes {
  int64_t expert_weight_bits = 4;  // 1, 2, 4 or 8
  int64_t block_size = 0;          // a power of two, at least 16
  bool operator==(const QmoeQuantAttributes&) const = default;
};

// The attribute's integer, `fallback` when absent; another kind fails with
// "QMoE: attribute {name} must be an integer".
ep::EpResult<int64_t> integer_attribute_or(const ir::Node& node, std::string_view name,
                                           int64_t fallback);

// expert_weight_bits, block_size and quant_type, checked in that order; the
// first failure wins, its text put into "QMoE: {}".
ep::EpResult<QmoeQuantAttributes> parse_qmoe_quant_attributes(const ir::Node& node);

}  // namespace dovra::ep_cpu::task_runtime
