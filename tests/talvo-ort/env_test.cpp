// Environment handles, their process-wide count and the provider-library
// registry, over a recording table.
#include <gtest/gtest.h>

#include "event_capture.hpp"
#include "fake_ort.hpp"
#include "talvo-ort/env.hpp"

namespace talvo::ort {
namespace {

using testing::FakeOrt;

void install_env_members(FakeOrt& fake) {
  fake.set(api::CreateEnv, +[](OrtLoggingLevel level, const char* id, OrtEnv** out) -> OrtStatus* {
    FakeOrt::current().record("CreateEnv(" + std::to_string(level) + ", " + id + ")");
    *out = FakeOrt::current().object<OrtEnv>(id);
    return nullptr;
  });
  fake.set(api::ReleaseEnv, +[](OrtEnv* env) { FakeOrt::current().release_object("ReleaseEnv", env); });
  fake.set(api::RegisterExecutionProviderLibrary, +[](OrtEnv*, const char* name, const char* path) -> OrtStatus* {
    FakeOrt::current().record(std::string("Register(") + name + ", " + path + ")");
    return nullptr;
  });
}

TEST(Environments, EachAcquireCreatesItsOwnHandle) {
  FakeOrt fake;
  install_env_members(fake);
  testing::EventCapture events;
  uint64_t before = OrtEnvironment::live_environments();
  {
    auto engine = OrtEnvironment::acquire("talvo-engine");
    auto pipeline = OrtEnvironment::acquire("talvo-pipeline");
    ASSERT_TRUE(engine && pipeline);
    EXPECT_EQ(engine->name(), "talvo-engine");
    EXPECT_EQ(pipeline->name(), "talvo-pipeline");
    EXPECT_EQ(OrtEnvironment::live_environments(), before + 2);
    ASSERT_TRUE(register_ep_library(*engine, "acme", "/opt/ep//./libacme.so"));
    EXPECT_EQ(*register_ep_library(*pipeline, "acme", "/opt/ep/libacme.so"), false) << "same path, no new call";
    EXPECT_EQ(register_ep_library(*pipeline, "acme", "/other/libacme.so").error().display(),
              "Invalid argument: execution provider acme is already registered from /opt/ep//./libacme.so");
    ASSERT_TRUE(record_resolved_ep_name(*engine, "acme", "AcmeEp"));
    EXPECT_TRUE(record_resolved_ep_name(*engine, "acme", "AcmeEp"));
    EXPECT_EQ(record_resolved_ep_name(*engine, "acme", "Other").error().display(),
              "Invalid argument: execution provider acme was already resolved as AcmeEp, not Other");
    EXPECT_EQ(record_resolved_ep_name(*engine, "nobody", "X").error().display(),
              "Invalid argument: execution provider nobody was not registered");
    {
      OrtEnvironment moved = std::move(*pipeline);
    }
    EXPECT_EQ(OrtEnvironment::live_environments(), before + 1);
    EXPECT_EQ(*resolved_ep_name(*engine, "acme"), "AcmeEp") << "one live handle keeps the registry";
  }
  EXPECT_EQ(OrtEnvironment::live_environments(), before);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"CreateEnv(2, talvo-engine)", "CreateEnv(2, talvo-pipeline)",
                                                  "Register(acme, /opt/ep//./libacme.so)", "ReleaseEnv(talvo-pipeline)",
                                                  "ReleaseEnv(talvo-engine)"}));
  auto again = OrtEnvironment::acquire("talvo-engine");
  EXPECT_EQ(*resolved_ep_name(*again, "acme"), std::nullopt) << "the last release emptied the registry";
  EXPECT_EQ(events.messages(dovra::support::EventLevel::Info)[0], "Creating ORT environment: talvo-engine");
}

TEST(Environments, FailedAcquiresCreateNothing) {
  FakeOrt fake;
  install_env_members(fake);
  uint64_t before = OrtEnvironment::live_environments();
  EXPECT_EQ(OrtEnvironment::acquire(std::string("a\0b", 3)).error().display(),
            "Invalid argument: environment name contains NUL");
  fake.set(api::CreateEnv, +[](OrtLoggingLevel, const char*, OrtEnv**) -> OrtStatus* {
    return FakeOrt::current().status(6, "no env");
  });
  EXPECT_EQ(OrtEnvironment::acquire("x").error().display(), "ORT error: no env (code: 6)");
  fake.set(api::CreateEnv, +[](OrtLoggingLevel, const char*, OrtEnv** out) -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(OrtEnvironment::acquire("x").error().display(), "Null pointer returned from ORT API");
  fake.clear(api::CreateEnv);
  EXPECT_EQ(OrtEnvironment::acquire("x").error().display(), "ORT API function unavailable: CreateEnv");
  EXPECT_EQ(OrtEnvironment::live_environments(), before);
  EXPECT_EQ(fake.live_statuses, 0);
}

TEST(Environments, ReleaseWithoutReleaseEnvKeepsCountAndRegistry) {
  FakeOrt fake;
  install_env_members(fake);
  uint64_t before = OrtEnvironment::live_environments();
  auto env = OrtEnvironment::acquire("kept");
  ASSERT_TRUE(register_ep_library(*env, "kept-ep", "/k.so"));
  fake.clear(api::ReleaseEnv);
  { OrtEnvironment gone = std::move(*env); }
  EXPECT_EQ(OrtEnvironment::live_environments(), before + 1);
  EXPECT_EQ(*register_ep_library(*OrtEnvironment::acquire("probe"), "kept-ep", "/k.so"), false);
}

TEST(EnvironmentsDeathTest, AFaultUnderTheLifecycleLockPoisonsAcquireOnly) {
  // In a child process: the poisoned mark lasts for the process.
  EXPECT_EXIT(
      {
        FakeOrt fake;
        install_env_members(fake);
        auto kept = OrtEnvironment::acquire("kept");
        fake.set(api::CreateEnv, +[](OrtLoggingLevel, const char*, OrtEnv**) -> OrtStatus* {
          throw std::runtime_error("fault inside CreateEnv");
        });
        try {
          (void)OrtEnvironment::acquire("faulting");
        } catch (const std::runtime_error&) {
        }
        install_env_members(fake);
        auto refused = OrtEnvironment::acquire("after");
        bool poisoned = !refused && refused.error().display() ==
                                        "Invalid argument: ORT environment lifecycle lock was poisoned";
        uint64_t live = OrtEnvironment::live_environments();
        { OrtEnvironment gone = std::move(*kept); }
        bool released = OrtEnvironment::live_environments() == live - 1;
        std::exit(poisoned && released ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvo::ort
