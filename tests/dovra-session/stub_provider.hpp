// A provider that answers only the operations every provider must supply,
// refusing all work; tests derive from it to script the few answers they
// examine (EPContext, artifact reports) and keep every other default.
#pragma once

#include <string>

#include "dovra-ep-api/execution_provider.hpp"

namespace dovra::session::testing {

class StubProvider : public ep::ExecutionProvider {
 public:
  explicit StubProvider(std::string name = "stub_ep") : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  ep::DeviceId device() const override { return {ir::DeviceType::cpu(), 0}; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>,
                                    std::span<const ir::TensorLayout>) const override {
    return support::err(std::string("stub provider compiles nothing"));
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node,
                                                          std::span<const std::vector<uint64_t>>,
                                                          uint64_t opset) const override {
    return support::err(ep::EpError::no_ep_for_op(node.domain, node.op_type, opset));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t, uint64_t) const override {
    return support::err(ep::EpError::kernel_failed("stub provider allocates nothing"));
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override { return support::ok; }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override {
    return support::ok;
  }

 private:
  std::string name_;
};

}  // namespace dovra::session::testing
