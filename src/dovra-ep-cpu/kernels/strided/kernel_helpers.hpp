// Small pieces every manipulation kernel file uses: boxing a kernel object,
// the KernelFailed error, and attribute values taken only when they have the
// expected kind (another kind counts as absent, as for every factory here).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-support/axis.hpp"

namespace dovra::ep_cpu {

template <class K>
ep::EpResult<std::unique_ptr<ep::Kernel>> box_kernel(K kernel) {
  return std::unique_ptr<ep::Kernel>(std::make_unique<K>(std::move(kernel)));
}

inline ep::EpError kernel_error(std::string message) {
  return ep::EpError::kernel_failed(std::move(message));
}

// An axis in [-rank, rank) as a position in [0, rank); none otherwise.
using support::normalize_axis;

inline const int64_t* int_attr(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as_int() : nullptr;
}

inline const std::vector<int64_t>* ints_attr(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as_ints() : nullptr;
}

inline const float* float_attr(const ir::Node& node, std::string_view name) {
  const ir::AttributeValue* a = node.attribute(name);
  return a != nullptr ? a->as_float() : nullptr;
}

}  // namespace dovra::ep_cpu
