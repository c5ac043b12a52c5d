#include "dovra-ep-cpu/function_factory.hpp"

#include <algorithm>

namespace dovra::ep_cpu {
namespace {

uint64_t wrapping_product(const std::vector<uint64_t>& dims) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  return n;
}

}  // namespace

std::optional<uint64_t> first_input_element_hint(InputShapes input_shapes) {
  if (input_shapes.empty()) return std::nullopt;
  return std::max<uint64_t>(wrapping_product(input_shapes[0]), 1);
}

std::optional<uint64_t> largest_input_element_hint(InputShapes input_shapes) {
  if (input_shapes.empty()) return std::nullopt;
  uint64_t largest = 1;
  for (const auto& dims : input_shapes) largest = std::max(largest, wrapping_product(dims));
  return largest;
}

}  // namespace dovra::ep_cpu
