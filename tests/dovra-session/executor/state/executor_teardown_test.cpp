// Dropping an executor: the order of provider requests, the warnings a
// refused request leaves, and when memory is no longer handed back; the
// artifact rollback guard of the executor build; unsupported-node reports.
#include <gtest/gtest.h>

#include <sstream>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/build/artifact_rollback_guard.hpp"
#include "dovra-session/executor/state/executor_teardown.hpp"
#include "dovra-session/executor/state/unsupported_op.hpp"

namespace dovra::session {
namespace {

using testing::FreeReleaser;

ep::EpError refused(const char* what) { return ep::EpError::kernel_failed(std::string("troubled_ep: ") + what); }

// Every request the teardown makes, each able to fail on demand.
class TroubledProvider final : public ep::ExecutionProvider {
 public:
  std::string_view name() const override { return "troubled_ep"; }
  ep::DeviceId device() const override { return {ir::DeviceType::cpu(), 0}; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>, std::span<const ir::TensorLayout>) const override {
    return support::err(std::string("none"));
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node&, std::span<const std::vector<uint64_t>>,
                                                          uint64_t) const override {
    return support::err(refused("no kernels"));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    void* p = std::aligned_alloc(align, ((size + align - 1) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override {
    ++deallocations;
    return support::ok;
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override { return support::ok; }
  ep::EpResult<void> synchronize() const override {
    log += "sync ";
    if (fail_sync) return support::err(refused("sync"));
    return support::ok;
  }
  ep::EpResult<uint32_t> consume_deferred_validation(const ep::ValidationRegistration&, uint64_t, uint64_t) const override {
    log += "consume ";
    if (fail_consume) return support::err(refused("consume"));
    return flags;
  }
  ep::EpResult<void> retire_graph_owner(uint64_t) const override {
    log += "retire ";
    if (fail_retire) return support::err(refused("retire"));
    return support::ok;
  }
  ep::EpResult<void> teardown_provider_artifacts(const ep::ExecutorArtifactId&) const override {
    log += "teardown ";
    if (fail_teardown) return support::err(refused("teardown"));
    return support::ok;
  }
  ep::EpResult<void> unregister_validation_owner(const ep::ValidationRegistration&) const override {
    log += "unregister ";
    if (fail_unregister) return support::err(refused("unregister"));
    return support::ok;
  }

  std::shared_ptr<FreeReleaser> releaser = std::make_shared<FreeReleaser>();
  bool fail_sync = false, fail_consume = false, fail_retire = false, fail_teardown = false, fail_unregister = false;
  uint32_t flags = 0;
  mutable std::string log;
  mutable int deallocations = 0;
};

// An executor holding two buffers, a registration and, optionally, an
// unconsumed validation token.
std::unique_ptr<Executor> held_executor(std::shared_ptr<TroubledProvider> provider, bool token, bool registration) {
  auto ex = std::make_unique<Executor>();
  ex->identity.provider = provider;
  ex->identity.id = 5;
  ex->identity.artifacts = ep::ExecutorArtifactId{5, 2, 0};
  ex->identity.provider_artifacts_live = true;
  if (registration) ex->identity.validation_registration = ep::ValidationRegistration{11};
  if (token) ex->identity.validation_token = ep::U64Pair{11, 0};
  for (uint32_t v = 0; v < 2; ++v) ex->buffers.values.buffers.emplace(ir::ValueId{v}, std::move(provider->allocate(16, 64)).value());
  return ex;
}

struct DropCase {
  const char* label;
  std::function<void(TroubledProvider&)> setup;
  bool token, registration;
  const char* calls;
  const char* warnings;
  int handed_back;  // of the two buffers
};

TEST(ExecutorTeardown, RequestsInOrderWarningsAndTheMemoryRule) {
  const DropCase cases[] = {
      {"all well, no token", [](TroubledProvider&) {}, false, true, "sync retire teardown unregister ", "", 2},
      {"all well, token", [](TroubledProvider&) {}, true, true, "sync consume retire teardown unregister ", "", 2},
      {"failure flags", [](TroubledProvider& p) { p.flags = 0x10; }, true, true,
       "sync consume retire teardown unregister ",
       "[dovra-session] executor drop consumed its deferred validation failure (flags=0x10)\n", 2},
      {"sync fails", [](TroubledProvider& p) { p.fail_sync = true; }, true, true, "sync retire teardown unregister ",
       "[dovra-session] executor drop could not synchronize deferred work: kernel execution failed: troubled_ep: sync\n",
       0},
      {"consume fails", [](TroubledProvider& p) { p.fail_consume = true; }, true, true,
       "sync consume retire teardown unregister ",
       "[dovra-session] executor drop could not consume its deferred validation: kernel execution failed: "
       "troubled_ep: consume\n",
       0},
      {"token without registration", [](TroubledProvider&) {}, true, false, "sync retire teardown ",
       "[dovra-session] executor drop is missing its validation registration\n", 0},
      {"retire fails", [](TroubledProvider& p) { p.fail_retire = true; }, false, true,
       "sync retire teardown unregister ",
       "[dovra-session] executor drop could not retire graph owner 5: kernel execution failed: troubled_ep: retire\n", 0},
      {"artifact teardown fails", [](TroubledProvider& p) { p.fail_teardown = true; }, false, true,
       "sync retire teardown unregister ",
       "[dovra-session] executor 5 generation 2 provider-artifact teardown failed: kernel execution failed: "
       "troubled_ep: teardown\n",
       2},
      {"unregister fails", [](TroubledProvider& p) { p.fail_unregister = true; }, false, true,
       "sync retire teardown unregister ",
       "[dovra-session] executor drop could not unregister validation owner 11: kernel execution failed: "
       "troubled_ep: unregister\n",
       2},
  };
  for (const DropCase& c : cases) {
    auto provider = std::make_shared<TroubledProvider>();
    c.setup(*provider);
    auto ex = held_executor(provider, c.token, c.registration);
    std::ostringstream warnings;
    teardown_executor(*ex, warnings);
    EXPECT_EQ(provider->log, c.calls) << c.label;
    EXPECT_EQ(warnings.str(), c.warnings) << c.label;
    EXPECT_EQ(provider->deallocations, c.handed_back) << c.label;
    EXPECT_TRUE(ex->buffers.values.buffers.empty()) << c.label;
    EXPECT_EQ(ex->identity.validation_token.has_value(), c.token && provider->fail_sync) << c.label;  // kept when unsettled
    EXPECT_EQ(ex->identity.validation_registration.has_value(), c.registration && provider->fail_unregister) << c.label;
    EXPECT_FALSE(ex->identity.provider_artifacts_live) << c.label;
    provider->log.clear();
    ex.reset();  // the destructor's own teardown has nothing left but the owner
    EXPECT_EQ(provider->log, std::string("sync retire ") + (provider->fail_unregister ? "unregister " : ""))
        << c.label;
  }
}

TEST(ExecutorTeardown, DroppingAnExecutorTearsDownOnceAndAMovedFromOneDoesNothing) {
  auto provider = std::make_shared<TroubledProvider>();
  auto ex = held_executor(provider, false, false);
  Executor moved(std::move(*ex));
  ex.reset();
  EXPECT_EQ(provider->log, "");
  ::testing::internal::CaptureStderr();
  { Executor gone(std::move(moved)); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(provider->log, "sync retire teardown ");
  EXPECT_EQ(provider->deallocations, 2);
}

TEST(ArtifactRollbackGuard, TearsDownOnlyWhatItStillCovers) {
  auto provider = std::make_shared<TroubledProvider>();
  {
    ArtifactRollbackGuard guard;  // never armed: no request
  }
  {
    ArtifactRollbackGuard guard;
    ASSERT_TRUE(guard.arm(provider, {1, 0, 0}));
    EXPECT_EQ(provider->log, "");  // the first arm asks nothing
    EXPECT_TRUE(guard.disarm());
  }
  EXPECT_EQ(provider->log, "");  // a build that completed leaves nothing behind
  {
    ArtifactRollbackGuard guard;
    ASSERT_TRUE(guard.arm(provider, {1, 0, 0}));
  }
  EXPECT_EQ(provider->log, "teardown ");

  provider->log.clear();
  provider->fail_teardown = true;
  ::testing::internal::CaptureStderr();
  {
    ArtifactRollbackGuard guard;
    ASSERT_TRUE(guard.arm(provider, {7, 3, 0}));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[dovra-session] panic-time provider-artifact rollback failed for executor 7 generation 3: kernel "
            "execution failed: troubled_ep: teardown\n");
  EXPECT_EQ(provider->log, "teardown ");

  // Re-arming first tears down the old scope; when that fails the guard
  // ends disarmed and never tries that teardown again.
  provider->log.clear();
  ::testing::internal::CaptureStderr();
  {
    ArtifactRollbackGuard guard;
    ASSERT_TRUE(guard.arm(provider, {7, 3, 0}));
    auto again = guard.arm(provider, {8, 0, 0});
    EXPECT_FALSE(again);
    EXPECT_FALSE(guard.armed());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(provider->log, "teardown ");
}

TEST(UnsupportedOpReport, FillsTheFieldsFromTheNode) {
  struct Case {
    std::string name, domain;
    uint64_t opset;
    const char* node, *shown_domain, *opset_debug;
  };
  const Case cases[] = {
      {"", "", 13, "<unnamed node #7>", "ai.onnx", "Known(13)"},
      {"conv_1", "com.example", 2, "conv_1", "com.example", "Known(2)"},
      {"", "com.nowhere", kUndeclaredOpset, "<unnamed node #7>", "com.nowhere", "Undeclared"},
  };
  for (const Case& c : cases) {
    ir::Node node;
    node.op_type = "Conv";
    node.name = c.name;
    node.domain = c.domain;
    SessionError e = unsupported_op_error(node, ir::NodeId{7}, c.opset, "no kernel", "cpu_ep");
    const auto* u = e.get_if<SessionError::UnsupportedOp>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->op_type, "Conv");
    EXPECT_EQ(u->node, c.node);
    EXPECT_EQ(u->domain, c.shown_domain);
    EXPECT_NE(e.debug().find(std::string("opset: ") + c.opset_debug), std::string::npos) << e.debug();
    EXPECT_EQ(u->reason, "no kernel");
    EXPECT_EQ(u->execution_providers, "cpu_ep");
  }
}

}  // namespace
}  // namespace dovra::session
