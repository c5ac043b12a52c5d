// Helpers shared by the runtime-session tests: host tensors from floats and
// back, and a provider with a Relu kernel (the CPU provider has none yet)
// that can be told to fault inside its kernel.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/builder.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::session::testing {

inline Tensor float_tensor(std::vector<uint64_t> dims, const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  auto t = Tensor::from_raw_cpu(ir::DataType::Float32, std::move(dims), bytes);
  if (!t) support::panic(t.error().display());
  return std::move(t).value();
}

inline std::vector<float> floats_of(const Tensor& t) {
  std::span<const uint8_t> bytes = t.host_bytes();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

class ReluKernel final : public ep::Kernel {
 public:
  explicit ReluKernel(bool fault, std::function<void()> on_execute = {})
      : fault_(fault), on_execute_(std::move(on_execute)) {}
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    if (on_execute_) on_execute_();
    if (fault_) support::panic("relu kernel fault for the poisoning test");
    uint64_t n = 1;
    for (uint64_t d : out[0].dims) n *= d;
    for (uint64_t i = 0; i < n; ++i)
      out[0].at<float>(static_cast<int64_t>(i)) = std::max(0.0f, in[0].at<float>(static_cast<int64_t>(i)));
    return support::ok;
  }

 private:
  bool fault_;
  std::function<void()> on_execute_;
};

class ReluProvider final : public ep::ExecutionProvider {
 public:
  std::string_view name() const override { return "relu_test_ep"; }
  ep::DeviceId device() const override { return {ir::DeviceType::cpu(), 0}; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node& node, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>, std::span<const ir::TensorLayout>) const override {
    if (node.op_type == "Relu") return ep::KernelClaim{};
    return support::err(std::string("only Relu"));
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node&, std::span<const std::vector<uint64_t>>,
                                                          uint64_t) const override {
    return std::unique_ptr<ep::Kernel>(new ReluKernel(fault, on_execute));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    ++allocations;
    void* p = std::aligned_alloc(align, ((size + align - 1) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override { return support::ok; }
  ep::EpResult<void> copy(const ep::DeviceBuffer& src, ep::DeviceBuffer& dst, uint64_t len) const override {
    std::memcpy(dst.data(), src.data(), len);
    return support::ok;
  }

  std::shared_ptr<FreeReleaser> releaser = std::make_shared<FreeReleaser>();
  bool fault = false;
  std::function<void()> on_execute;  // runs at the start of every execute
  mutable uint64_t allocations = 0;
};

}  // namespace dovra::session::testing
