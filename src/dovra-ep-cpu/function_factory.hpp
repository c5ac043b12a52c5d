// Kernel factories written as plain functions, and the element-count hints
// factories hand to their kernels.
//
// Most factories hold nothing: they read the node's attributes and build a
// kernel. A registration row names such a function through
// `function_factory<create_fn>`, so an operator family writes one function
// per operator instead of one class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {

using InputShapes = std::span<const std::vector<uint64_t>>;
using CreateResult = ep::EpResult<std::unique_ptr<ep::Kernel>>;
using CreateKernelFn = CreateResult (*)(const ir::Node& node, InputShapes input_shapes);

// A factory without fields around one create function.
class FunctionFactory final : public ep::KernelFactory {
 public:
  explicit FunctionFactory(CreateKernelFn create) : create_(create) {}
  ep::EpResult<std::unique_ptr<ep::Kernel>> create(const ir::Node& node,
                                                   InputShapes input_shapes) const override {
    return create_(node, input_shapes);
  }

 private:
  CreateKernelFn create_;
};

// The `make_factory` of a registration row whose factory is `Create`.
template <CreateKernelFn Create>
std::unique_ptr<ep::KernelFactory> function_factory(const RegistrationContext&) {
  return std::make_unique<FunctionFactory>(Create);
}

// The admission check of a factory that refuses attribute texts and values:
// its refusal is reported when the session is built, not at the first run.
template <CreateKernelFn Create>
std::optional<std::string> admit_by_factory(const AdmissionInput& in) {
  if (auto k = Create(in.node, {}); k.is_err()) return k.error().display();
  return std::nullopt;
}

// Work hints (a kernel's `work_estimate`). The products wrap on overflow:
// a hint only sizes parallel work, it never sizes memory.
// The first input's element count, 0 counted as 1; none without shapes.
std::optional<uint64_t> first_input_element_hint(InputShapes input_shapes);
// The largest element count over all inputs, at least 1; none without shapes.
std::optional<uint64_t> largest_input_element_hint(InputShapes input_shapes);

}  // namespace dovra::ep_cpu
