#include <gtest/gtest.h>

#include <cstring>

#include "dovra-eager/context.hpp"
#include "dovra-eager/host_provider.hpp"
#include "testing/fault.hpp"

namespace dovra::eager {
namespace {

using testing::HostProvider;
using dovra::testing::fault_message;

template <class T>
Tensor host_tensor(ir::DataType dtype, std::vector<uint64_t> shape, const std::vector<T>& values,
                   ProviderRef provider = eager_host_provider()) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T));
  return Tensor::from_raw_in(std::move(provider), dtype, std::move(shape), bytes).value();
}

template <class T>
std::vector<T> values_of(const Tensor& t) {
  auto bytes = t.host_bytes();
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// One context per test: the cache counters start from zero.
class EagerDispatch : public ::testing::Test {
 protected:
  std::unique_ptr<EagerContext> ctx = EagerContext::create().value();
  Tensor a = host_tensor<float>(ir::DataType::Float32, {2, 3}, {0, 1, 2, 3, 4, 5});
  Tensor b = host_tensor<float>(ir::DataType::Float32, {3}, {10, 20, 30});

  EagerResult<std::vector<Tensor>> run(std::string_view op, std::vector<const Tensor*> inputs,
                                       const AttributeMap& attrs = {}, uint64_t outputs = 1,
                                       std::string_view domain = "", std::optional<uint64_t> opset = {}) {
    return ctx->dispatch(op, domain, inputs, attrs, outputs, opset);
  }
};

TEST_F(EagerDispatch, AddBroadcastsAndTheSecondCallHits) {
  for (int i = 0; i < 2; ++i) {
    auto out = run("Add", {&a, &b});
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out.value().size(), 1u);
    EXPECT_EQ(out.value()[0].shape(), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(values_of<float>(out.value()[0]), (std::vector<float>{10, 21, 32, 13, 24, 35}));
  }
  EagerCacheStats s = ctx->cache_stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  ASSERT_TRUE(run("Add", {&a, &b}, {}, 1, "", 26));  // the resolved opset keys the entry
  EXPECT_EQ(ctx->cache_stats().hits, 2u);
  ASSERT_TRUE(run("Add", {&a, &b}, {}, 1, "ai.onnx"));  // same opset, another key
  EXPECT_EQ(ctx->cache_stats().entries, 2u);
}

TEST_F(EagerDispatch, ZeroOutputsTouchNothing) {
  auto out = run("Add", {&a, &b}, {}, 0);
  ASSERT_FALSE(out);
  EXPECT_TRUE(std::holds_alternative<EagerError::InvalidOutputCount>(out.error().v));
  EagerCacheStats s = ctx->cache_stats();
  EXPECT_EQ(s.misses + s.hits + s.entries, 0u);
}

TEST_F(EagerDispatch, UnknownOperatorIsNoKernelEveryTime) {
  for (int i = 0; i < 3; ++i) {
    auto out = run("NoSuchOp", {&a});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(),
              "no kernel for op 'NoSuchOp' (domain \"\") on device DeviceId { device_type: Cpu, index: 0 }");
  }
  EXPECT_EQ(ctx->cache_stats().misses, 3u);
  EXPECT_EQ(ctx->cache_stats().entries, 0u);
}

TEST_F(EagerDispatch, OutputShapeFollowsInputValuesOnOneKernel) {
  Tensor t1 = host_tensor<int64_t>(ir::DataType::Int64, {2}, {3, 2});
  Tensor t2 = host_tensor<int64_t>(ir::DataType::Int64, {2}, {1, 6});
  auto r1 = run("Reshape", {&a, &t1});
  auto r2 = run("Reshape", {&a, &t2});
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1.value()[0].shape(), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(r2.value()[0].shape(), (std::vector<uint64_t>{1, 6}));
  EXPECT_EQ(values_of<float>(r2.value()[0]), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ctx->cache_stats().entries, 1u);
  EXPECT_EQ(ctx->cache_stats().hits, 1u);
}

TEST_F(EagerDispatch, AttributesInAnyOrderShareAKernel) {
  AttributeMap axis0{{"axis", ir::AttributeValue{int64_t{0}}}};
  auto s1 = run("Softmax", {&a}, axis0);
  auto s2 = run("Softmax", {&a}, axis0);
  ASSERT_TRUE(s1 && s2);
  std::vector<float> col = values_of<float>(s1.value()[0]);
  EXPECT_NEAR(col[0] + col[3], 1.0f, 1e-6);
  AttributeMap axis_float{{"axis", ir::AttributeValue{0.0f}}};
  (void)run("Softmax", {&a}, axis_float);
  EXPECT_EQ(ctx->cache_stats().hits, 1u);
  EXPECT_GE(ctx->cache_stats().misses, 2u);
}

TEST_F(EagerDispatch, DomainDefaults) {
  EXPECT_EQ(ctx->default_opset(""), 26u);
  EXPECT_EQ(ctx->default_opset("ai.onnx.ml"), 3u);
  EXPECT_EQ(ctx->default_opset("com.microsoft"), 1u);
  EXPECT_EQ(ctx->default_opset("ai.onnx"), 26u);
}

TEST_F(EagerDispatch, DevicesMustAgreeAndHaveAProvider) {
  auto mlx = std::make_shared<HostProvider>(ir::DeviceId{{ir::DeviceType::Kind::Mlx, 0}, 0});
  Tensor m = host_tensor<float>(ir::DataType::Float32, {3}, {1, 2, 3}, mlx);
  auto mixed = run("Add", {&a, &m, &b});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().display(),
            "mixed-device inputs [DeviceId { device_type: Cpu, index: 0 }, DeviceId { device_type: Mlx, index: 0 }]: "
            "use .to(device) to move all inputs to the same device");
  auto alone = run("Relu", {&m});
  ASSERT_FALSE(alone);
  EXPECT_TRUE(std::holds_alternative<EagerError::NoEpForDevice>(alone.error().v));
  ASSERT_TRUE(run("Add", {&a, &a}));  // one tensor twice is one device
}

TEST_F(EagerDispatch, UnresolvedShapesFailAfterTheKernelIsCached) {
  auto provider = std::make_unique<HostProvider>();
  provider->make_kernel = [](const ir::Node&) -> ep::EpResult<std::unique_ptr<ep::Kernel>> {
    struct Noop final : ep::Kernel {
      DOVRA_KERNEL_AS_ANY()
      ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
        return support::ok;
      }
    };
    return std::unique_ptr<ep::Kernel>(std::make_unique<Noop>());
  };
  auto custom = EagerContext::create_with(std::move(provider)).value();
  for (int i = 0; i < 2; ++i) {
    auto out = custom->dispatch("Unknown", "x.test", std::vector<const Tensor*>{&a}, {}, 1, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(),
              "shape inference failed for op 'Unknown' (domain \"x.test\"): no shape-inference rule resolved "
              "output 0 (kernel-provided fallback is DEFERRED, EAGER.md §9.2)");
  }
  EXPECT_EQ(custom->cache_stats().entries, 1u);
  EXPECT_EQ(custom->cache_stats().hits, 1u);
}

// A kernel that fails by a fault poisons its own lock; a factory that does
// poisons the cache lock. Both stay poisoned.
TEST(EagerDispatchFaults, PoisonedLocksReportTheirMessages) {
  auto provider = std::make_unique<HostProvider>();
  HostProvider* p = provider.get();
  p->make_kernel = [](const ir::Node& node) -> ep::EpResult<std::unique_ptr<ep::Kernel>> {
    if (node.op_type == "Abs") support::panic("factory fault");
    struct Faulting final : ep::Kernel {
      DOVRA_KERNEL_AS_ANY()
      ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
        support::panic("kernel fault");
      }
    };
    return std::unique_ptr<ep::Kernel>(std::make_unique<Faulting>());
  };
  auto ctx = EagerContext::create_with(std::move(provider)).value();
  Tensor x = host_tensor<float>(ir::DataType::Float32, {2}, {1, -1});
  std::vector<const Tensor*> in{&x};
  EXPECT_EQ(fault_message([&] { (void)ctx->dispatch("Relu", "", in, {}, 1, {}); }), "kernel fault");
  EXPECT_EQ(fault_message([&] { (void)ctx->dispatch("Relu", "", in, {}, 1, {}); }), "cached kernel mutex poisoned");
  EXPECT_EQ(fault_message([&] { (void)ctx->dispatch("Abs", "", in, {}, 1, {}); }), "factory fault");
  EXPECT_EQ(fault_message([&] { (void)ctx->cache_stats(); }), "kernel cache lock poisoned");
  EXPECT_EQ(fault_message([&] { (void)ctx->dispatch("Relu", "", in, {}, 1, {}); }), "kernel cache lock poisoned");
}

TEST(EagerContextSlot, AFailedInitialisationReachesTheCallerAndIsRetried) {
  std::string failure = "bad placement";
  EagerContextSlot slot([&] {
    auto provider = std::make_unique<HostProvider>();
    provider->init_failure = failure;
    return EagerContext::create_with(std::move(provider));
  });
  EXPECT_EQ(fault_message([&] { slot.get(); }),
            "failed to initialize eager context: Kernel(KernelFailed(\"bad placement\"))");
  failure.clear();
  EagerContext& ctx = slot.get();
  EXPECT_EQ(&ctx, &slot.get());
  EXPECT_EQ(ctx.cache_stats().entries, 0u);
}

}  // namespace
}  // namespace dovra::eager
