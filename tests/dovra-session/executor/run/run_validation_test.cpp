// Device validation around an outermost run: what a provider's verdict does
// to the run, when the token survives, and the recovery of a scope left
// open by an unwinding run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/run/run_validation.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/relu_graph.hpp"
#include "dovra-session/session_test_support.hpp"

namespace dovra::session {
namespace {

using testing::float_tensor;
using testing::FreeReleaser;

class ValidatingProvider final : public ep::ExecutionProvider {
 public:
  std::string_view name() const override { return "checking_ep"; }
  ep::DeviceId device() const override { return {ir::DeviceType::cpu(), 0}; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>, std::span<const ir::TensorLayout>) const override {
    return ep::KernelClaim{};
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node&, std::span<const std::vector<uint64_t>>,
                                                          uint64_t) const override {
    return std::unique_ptr<ep::Kernel>(new testing::ReluKernel(false));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    void* p = std::aligned_alloc(align, ((size + align - 1) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override { return support::ok; }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override { return support::ok; }
  ep::EpResult<void> synchronize() const override {
    ++syncs;
    return support::ok;
  }
  ep::EpResult<uint32_t> consume_deferred_validation(const ep::ValidationRegistration&, uint64_t, uint64_t) const override {
    ++consumes;
    if (fail_consume) return support::err(ep::EpError::kernel_failed("checking_ep: consume refused"));
    return flags;
  }
  ep::EpResult<uint32_t> recover_deferred_validation(uint64_t, uint64_t) const override {
    if (fail_recover) return support::err(ep::EpError::kernel_failed("checking_ep: recover refused"));
    return flags;
  }
  bool run_completes_without_sync(const ep::ExecutorArtifactId&) const override { return keep_deferred; }

  std::shared_ptr<FreeReleaser> releaser = std::make_shared<FreeReleaser>();
  uint32_t flags = 0;
  bool fail_consume = false, fail_recover = false, keep_deferred = false;
  mutable int syncs = 0, consumes = 0;
};

Executor relu_executor(std::shared_ptr<ValidatingProvider> provider) {
  return testing::relu_executor(std::move(provider), false);
}

SessionResult<std::vector<RuntimeValue>> run_once(Executor& ex) {
  Tensor x = float_tensor({2}, {-1, 2});
  const HostInput feed[] = {{"X", x}};
  return run_executor(ex, feed);
}

TEST(RunValidation, TheVerdictDecidesTheRunAndTheTokensFate) {
  struct Case {
    const char* label;
    uint32_t flags;
    bool fail_consume;
    const char* error;  // null: the run succeeds
    bool token_left;
  };
  const Case cases[] = {
      {"sound", 0, false, nullptr, false},
      {"flags", 0x10, false, "kernel execution failed: checking_ep: device validation failed (flags=0x10)", false},
      {"consume refused", 0, true, "kernel execution failed: checking_ep: consume refused", true},
  };
  for (const Case& c : cases) {
    auto provider = std::make_shared<ValidatingProvider>();
    provider->flags = c.flags;
    provider->fail_consume = c.fail_consume;
    Executor ex = relu_executor(provider);
    ASSERT_TRUE(ex.identity.validation_registration.has_value());
    auto out = run_once(ex);
    if (c.error == nullptr) {
      EXPECT_TRUE(out) << c.label << ": " << out.error().display();
    } else {
      ASSERT_FALSE(out) << c.label;
      EXPECT_EQ(out.error().display(), c.error) << c.label;
    }
    EXPECT_EQ(provider->syncs, 1) << c.label;
    EXPECT_EQ(provider->consumes, 1) << c.label;
    EXPECT_EQ(ex.identity.validation_token.has_value(), c.token_left) << c.label;
  }
}

TEST(RunValidation, KeptDeferredOnlyWhenSkippingIsAllowed) {
  auto provider = std::make_shared<ValidatingProvider>();
  provider->keep_deferred = true;
  Executor ex = relu_executor(provider);
  ex.identity.validation_token = ep::U64Pair{1, 0};
  ASSERT_TRUE(finish_run_validation(ex.identity, true, ArtifactOutcomeKind::NotRequired));
  EXPECT_EQ(provider->syncs, 0);
  EXPECT_TRUE(ex.identity.validation_token.has_value());  // left for a later consume or the drop
  ASSERT_TRUE(finish_run_validation(ex.identity, false, ArtifactOutcomeKind::NotRequired));
  EXPECT_EQ(provider->syncs, 1);
  EXPECT_EQ(provider->consumes, 1);
  EXPECT_FALSE(ex.identity.validation_token.has_value());
}

TEST(RunValidation, ARouteResidencyBoundaryNeedsAToken) {
  auto provider = std::make_shared<ValidatingProvider>();
  Executor ex = relu_executor(provider);
  EXPECT_TRUE(consume_validation_token(ex.identity, ArtifactOutcomeKind::Declined));
  auto missing = consume_validation_token(ex.identity, ArtifactOutcomeKind::Required);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            fmt::format("kernel execution failed: checking_ep: route-residency boundary for executor {} is missing "
                        "its owner-scoped device-validation receipt",
                        ex.identity.id));
}

TEST(RunValidation, AnArmedScopeIsRecoveredWhenDropped) {
  struct Case {
    uint32_t flags;
    bool fail_recover;
    const char* line;
  };
  const Case cases[] = {
      {0, false, ""},
      {0x2a, false, "[dovra-session] recovered device validation failure while unwinding: provider=checking_ep flags=0x2a\n"},
      {0, true,
       "[dovra-session] could not recover deferred device validation while unwinding provider=checking_ep: kernel "
       "execution failed: checking_ep: recover refused\n"},
  };
  for (const Case& c : cases) {
    auto provider = std::make_shared<ValidatingProvider>();
    provider->flags = c.flags;
    provider->fail_recover = c.fail_recover;
    ::testing::internal::CaptureStderr();
    { ValidationScopeGuard guard(provider, {3, 0}); }
    { ValidationScopeGuard quiet(provider, {3, 0}); quiet.disarm(); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(provider->syncs, 1);
  }
}

}  // namespace
}  // namespace dovra::session
