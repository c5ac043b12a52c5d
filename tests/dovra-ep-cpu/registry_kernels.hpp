// Building a CPU kernel by operator name through the provider's registry,
// for the family tests that run kernels on views over test buffers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ir/graph.hpp"

namespace dovra::ep_cpu::kernel_test {

using Attrs = std::map<std::string, ir::AttributeValue>;

inline ep::EpResult<std::unique_ptr<ep::Kernel>> create(const char* op, Attrs attrs = {}, uint64_t opset = 26,
                                                        const char* domain = "") {
  static auto provider = cpu_provider_new();
  ir::Node node;
  node.name = "n";
  node.op_type = op;
  node.domain = domain;
  node.attributes = std::move(attrs);
  return provider->create_kernel(node, {}, opset);
}

inline std::unique_ptr<ep::Kernel> build(const char* op, Attrs attrs = {}, uint64_t opset = 26,
                                         const char* domain = "") {
  auto k = create(op, std::move(attrs), opset, domain);
  EXPECT_TRUE(k.is_ok()) << op << ": " << (k.is_ok() ? "" : k.error().display());
  return k.is_ok() ? std::move(k).value() : nullptr;
}

inline std::string create_error(const char* op, Attrs attrs, uint64_t opset = 26) {
  auto k = create(op, std::move(attrs), opset);
  return k.is_err() ? k.error().display() : "(created)";
}

inline std::string fail_text(const ep::EpResult<void>& r) {
  return r.is_err() ? r.error().display() : std::string("(success)");
}

inline constexpr const char* kFail = "kernel execution failed: ";
}  // namespace dovra::ep_cpu::kernel_test
