// What the MatMulNBits kernel tests share: a kernel made by the CPU provider
// from a node's attributes, and a scope that forces the processor answer the
// paths are chosen by.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/kernels/matmul_nbits/nbits_cpu.hpp"

namespace dovra::ep_cpu::nbits_test {

using NbitsAttrs = std::map<std::string, ir::AttributeValue>;

inline ep::EpResult<std::unique_ptr<ep::Kernel>> create_nbits_kernel(
    NbitsAttrs attrs, std::vector<std::vector<uint64_t>> shapes = {}) {
  static auto provider = [] {
    auto p = cpu_provider_new();
    EXPECT_TRUE(p->initialize({}));
    return p;
  }();
  ir::Node node;
  node.name = "proj";
  node.op_type = "MatMulNBits";
  node.domain = "com.microsoft";
  node.attributes = std::move(attrs);
  return provider->create_kernel(node, shapes, 1);
}

inline NbitsAttrs attrs_of(uint64_t k, uint64_t n, uint64_t bits, uint64_t bs, int64_t accuracy = 0) {
  using Attr = ir::AttributeValue;
  return {{"K", Attr{static_cast<int64_t>(k)}},
          {"N", Attr{static_cast<int64_t>(n)}},
          {"bits", Attr{static_cast<int64_t>(bits)}},
          {"block_size", Attr{static_cast<int64_t>(bs)}},
          {"accuracy_level", Attr{accuracy}}};
}

// Forces the processor answer of the paths for one scope.
struct CpuOverride {
  explicit CpuOverride(nbits::NbitsCpu cpu) { nbits::set_nbits_cpu_for_testing(cpu); }
  ~CpuOverride() { nbits::set_nbits_cpu_for_testing(std::nullopt); }
  CpuOverride(const CpuOverride&) = delete;
  CpuOverride& operator=(const CpuOverride&) = delete;
};

}  // namespace dovra::ep_cpu::nbits_test
