// Sessions, bindings, allocators and plugin providers over a recording table:
// missing members, failed statuses, null objects, the order of releases, and
// device choice over scripted device lists.
#include <gtest/gtest.h>

#include "event_capture.hpp"
#include "real_ort.hpp"
#include "fake_ort.hpp"
#include "talvo-ort/binding.hpp"
#include "talvo-ort/session/plugin.hpp"
#include "talvo-ort/session/session.hpp"
#include "talvo-ort/session/session_options.hpp"

namespace talvo::ort {
namespace {

using testing::FakeOrt;
FakeOrt& F() { return FakeOrt::current(); }

// Scripted devices of the fake environment: provider names and hardware types.
struct FakeDevice {
  std::string provider;
  int32_t hardware;
};
std::vector<FakeDevice>& script() {
  static std::vector<FakeDevice> devices;
  return devices;
}
std::vector<FakeDevice>& after_registration() {
  static std::vector<FakeDevice> devices;
  return devices;
}
bool& registered() {
  static bool r = false;
  return r;
}
std::vector<const OrtEpDevice*>& device_array() {
  static std::vector<const OrtEpDevice*> a;
  return a;
}

void install_session_members(FakeOrt& fake) {
  fake.set(api::CreateEnv, +[](OrtLoggingLevel, const char* id, OrtEnv** out) -> OrtStatus* {
    *out = F().object<OrtEnv>(id);
    return nullptr;
  });
  fake.set(api::ReleaseEnv, +[](OrtEnv* e) { F().release_object("ReleaseEnv", e); });
  fake.set(api::CreateSessionOptions, +[](OrtSessionOptions** out) -> OrtStatus* {
    *out = F().object<OrtSessionOptions>("options");
    return nullptr;
  });
  fake.set(api::ReleaseSessionOptions, +[](OrtSessionOptions* o) { F().release_object("ReleaseSessionOptions", o); });
  fake.set(api::AddSessionConfigEntry, +[](OrtSessionOptions*, const char* k, const char* v) -> OrtStatus* {
    F().record(std::string("Entry(") + k + "=" + v + ")");
    return nullptr;
  });
  fake.set(api::GetAvailableProviders, +[](char*** out, int* n) -> OrtStatus* {
    static char cpu[] = "CPUExecutionProvider";
    static char* names[] = {cpu};
    *out = names;
    *n = 1;
    return nullptr;
  });
  fake.set(api::ReleaseAvailableProviders, +[](char**, int) -> OrtStatus* { return nullptr; });
  fake.set(api::CreateSessionFromArray,
           +[](const OrtEnv*, const void*, size_t, const OrtSessionOptions*, OrtSession** out) -> OrtStatus* {
             *out = F().object<OrtSession>("session");
             return nullptr;
           });
  fake.set(api::ReleaseSession, +[](OrtSession* s) { F().release_object("ReleaseSession", s); });
  fake.set(api::SessionGetInputCount, +[](const OrtSession*, size_t* n) -> OrtStatus* {
    *n = 0;
    return nullptr;
  });
  fake.set(api::SessionGetOutputCount, +[](const OrtSession*, size_t* n) -> OrtStatus* {
    *n = 0;
    return nullptr;
  });
  fake.set(api::SessionGetInputName, +[](const OrtSession*, size_t, OrtAllocator*, char**) -> OrtStatus* { return nullptr; });
  fake.set(api::SessionGetOutputName, +[](const OrtSession*, size_t, OrtAllocator*, char**) -> OrtStatus* { return nullptr; });
  fake.set(api::SessionGetInputTypeInfo, +[](const OrtSession*, size_t, OrtTypeInfo**) -> OrtStatus* { return nullptr; });
  fake.set(api::SessionGetOutputTypeInfo, +[](const OrtSession*, size_t, OrtTypeInfo**) -> OrtStatus* { return nullptr; });
  fake.set(api::CastTypeInfoToTensorInfo, +[](const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**) -> OrtStatus* { return nullptr; });
  fake.set(api::GetTensorElementType, +[](const OrtTensorTypeAndShapeInfo*, OnnxElementType*) -> OrtStatus* { return nullptr; });
  fake.set(api::GetDimensionsCount, +[](const OrtTensorTypeAndShapeInfo*, size_t*) -> OrtStatus* { return nullptr; });
  fake.set(api::GetDimensions, +[](const OrtTensorTypeAndShapeInfo*, int64_t*, size_t) -> OrtStatus* { return nullptr; });
  fake.set(api::AllocatorFree, +[](OrtAllocator*, void*) -> OrtStatus* { return nullptr; });
  fake.set(api::GetAllocatorWithDefaultOptions, +[](OrtAllocator** out) -> OrtStatus* {
    static char the_default;
    *out = reinterpret_cast<OrtAllocator*>(&the_default);
    return nullptr;
  });
  fake.set(api::CreateCpuMemoryInfo, +[](OrtAllocatorType, OrtMemType, OrtMemoryInfo** out) -> OrtStatus* {
    *out = F().object<OrtMemoryInfo>("cpu info");
    return nullptr;
  });
  fake.set(api::CreateMemoryInfo_V2, +[](const char*, OrtMemoryInfoDeviceType, uint32_t, int32_t, OrtDeviceMemoryType,
                                         size_t, OrtAllocatorType, OrtMemoryInfo** out) -> OrtStatus* {
    *out = F().object<OrtMemoryInfo>("webgpu info");
    return nullptr;
  });
  fake.set(api::ReleaseMemoryInfo, +[](OrtMemoryInfo* m) { F().release_object("ReleaseMemoryInfo", m); });
  fake.set(api::CreateAllocator, +[](const OrtSession*, const OrtMemoryInfo*, OrtAllocator** out) -> OrtStatus* {
    *out = F().object<OrtAllocator>("device allocator");
    return nullptr;
  });
  fake.set(api::ReleaseAllocator, +[](OrtAllocator* a) { F().release_object("ReleaseAllocator", a); });
  fake.set(api::CreateIoBinding, +[](OrtSession*, OrtIoBinding** out) -> OrtStatus* {
    *out = F().object<OrtIoBinding>("binding");
    return nullptr;
  });
  fake.set(api::ReleaseIoBinding, +[](OrtIoBinding* b) { F().release_object("ReleaseIoBinding", b); });
}

class FakeSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    install_session_members(fake_);
    env_.emplace(std::move(*OrtEnvironment::acquire("fake")));
    cfg_ = RuntimeConfig::from_env({});
  }
  OrtResult<SharedSession> create(OrtSessionConfig config) {
    static const uint8_t model[1] = {0};
    return create_session_from_memory(*env_, "fake-model", model, 1, {}, std::move(config));
  }
  FakeOrt fake_;
  std::optional<OrtEnvironment> env_;
  RuntimeConfig cfg_;
};

TEST_F(FakeSessions, ReleaseOrderOfSharedHolders) {
  auto session = create(OrtSessionConfig::cpu_default(cfg_));
  ASSERT_TRUE(session) << session.error().display();
  auto binding = OrtIoBindingHandle::create(SessionRef::owned(*session));
  auto info = create_webgpu_memory_info();
  auto allocator = OrtAllocatorHandle::session_device(SessionRef::owned(*session), std::move(*info));
  ASSERT_TRUE(binding && allocator);
  session->reset();
  fake_.calls.clear();
  binding->reset();
  allocator->reset();
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"ReleaseIoBinding(binding)", "ReleaseAllocator(device allocator)",
                                                   "ReleaseMemoryInfo(webgpu info)", "ReleaseSession(session)"}));
  auto cpu = default_cpu_allocator();
  fake_.calls.clear();
  cpu->reset();
  EXPECT_EQ(fake_.calls, std::vector<std::string>{"ReleaseMemoryInfo(cpu info)"}) << "the default allocator is ONNX Runtime's";
}

TEST_F(FakeSessions, OptionsAreReleasedAfterEveryAttempt) {
  fake_.set(api::CreateSessionFromArray,
            +[](const OrtEnv*, const void*, size_t, const OrtSessionOptions*, OrtSession**) -> OrtStatus* {
              return F().status(6, "cannot load");
            });
  RuntimeConfig cfg = RuntimeConfig::from_env({{"TALVO_EP", "cuda,cpu"}});
  auto session = create(OrtSessionConfig::from_runtime_config(cfg));
  EXPECT_EQ(session.error().display(), "ORT error: cannot load (code: 6)");
  EXPECT_EQ(fake_.live_objects(), 1u) << "only the environment is left";
  EXPECT_EQ(fake_.live_statuses, 0);
}

TEST_F(FakeSessions, NullObjectsAndMissingMembers) {
  fake_.set(api::CreateSessionFromArray,
            +[](const OrtEnv*, const void*, size_t, const OrtSessionOptions*, OrtSession** out) -> OrtStatus* {
              *out = nullptr;
              return nullptr;
            });
  EXPECT_EQ(create(OrtSessionConfig::cpu_default(cfg_)).error().display(), "Null pointer returned from ORT API");
  fake_.set(api::CreateSessionOptions, +[](OrtSessionOptions** out) -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(create(OrtSessionConfig::cpu_default(cfg_)).error().display(), "Null pointer returned from ORT API");
  fake_.clear(api::CreateSessionOptions);
  EXPECT_EQ(create(OrtSessionConfig::cpu_default(cfg_)).error().display(),
            "ORT API function unavailable: CreateSessionOptions");
  fake_.clear(api::CreateSessionFromArray);
  install_session_members(fake_);
  fake_.clear(api::CreateSessionFromArray);
  EXPECT_EQ(create(OrtSessionConfig::cpu_default(cfg_)).error().display(),
            "ORT API function unavailable: CreateSessionFromArray");
  install_session_members(fake_);
  auto session = create(OrtSessionConfig::cpu_default(cfg_));
  auto binding = OrtIoBindingHandle::create(SessionRef::borrowed(**session));
  ASSERT_TRUE(binding);
  fake_.set(api::ClearBoundInputs, +[](OrtIoBinding*) { F().record("ClearBoundInputs"); });
  fake_.calls.clear();
  EXPECT_EQ((*binding)->clear().error().display(), "ORT API function unavailable: ClearBoundOutputs");
  EXPECT_TRUE(fake_.calls.empty()) << "nothing is cleared";
  fake_.set(api::CreateIoBinding, +[](OrtSession*, OrtIoBinding** out) -> OrtStatus* {
    *out = nullptr;
    return nullptr;
  });
  EXPECT_EQ(OrtIoBindingHandle::create(SessionRef::owned(*session)).error().display(), "Null pointer returned from ORT API");
  EXPECT_EQ(session->use_count(), 1) << "a failed shared binding gives its session reference back";
}

TEST_F(FakeSessions, GraphRunsNameTheirIdAndTellFailuresApart) {
  auto session = create(OrtSessionConfig::cpu_default(cfg_));
  auto binding = OrtIoBindingHandle::create(SessionRef::borrowed(**session));
  fake_.set(api::CreateRunOptions, +[](OrtRunOptions** out) -> OrtStatus* {
    *out = F().object<OrtRunOptions>("run options");
    return nullptr;
  });
  fake_.set(api::ReleaseRunOptions, +[](OrtRunOptions* o) { F().release_object("ReleaseRunOptions", o); });
  fake_.set(api::AddRunConfigEntry, +[](OrtRunOptions*, const char* k, const char* v) -> OrtStatus* {
    F().record(std::string("RunEntry(") + k + "=" + v + ")");
    return nullptr;
  });
  fake_.set(api::RunWithBinding, +[](OrtSession*, const OrtRunOptions*, const OrtIoBinding*) -> OrtStatus* {
    return F().status(6, "replay failed");
  });
  fake_.calls.clear();
  GraphRunOutcome outcome = (*session)->run_with_binding_graph(**binding, -1);
  EXPECT_EQ(outcome.kind, GraphRunOutcome::Kind::RunFailure);
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"RunEntry(gpu_graph_id=-1)", "ReleaseStatus",
                                                   "ReleaseRunOptions(run options)"}));
  fake_.clear(api::AddRunConfigEntry);
  EXPECT_EQ((*session)->run_with_binding_graph(**binding, 3).kind, GraphRunOutcome::Kind::PreparationFailure);
  fake_.set(api::SessionReleaseCapturedGraph, +[](OrtSession*, int) -> OrtStatus* { return F().status(6, "no graph"); });
  EXPECT_EQ((*session)->release_captured_graph(3).error().display(), "ORT error: no graph (code: 6)");
  EXPECT_EQ(fake_.live_statuses, 0);
}

TEST_F(FakeSessions, DeviceKvAllocatorDegradesQuietly) {
  RuntimeConfig on = RuntimeConfig::from_env({{"TALVO_DEVICE_KV", "1"}});
  OrtSessionConfig config = OrtSessionConfig::cpu_default(on);
  auto cpu_session = create(config);
  testing::EventCapture events;
  EXPECT_FALSE(device_kv_allocator(SessionRef::borrowed(**cpu_session))) << "no provider declares device_kv";
  EXPECT_TRUE(events.events().empty());
}

// ---- plugin providers over scripted device lists -----------------------------

void install_device_members(FakeOrt& fake) {
  fake.set(api::GetEpDevices, +[](const OrtEnv*, const OrtEpDevice* const** out, size_t* n) -> OrtStatus* {
    auto& list = registered() ? after_registration() : script();
    device_array().clear();
    for (size_t i = 0; i < list.size(); ++i) device_array().push_back(reinterpret_cast<const OrtEpDevice*>(&list[i]));
    *out = device_array().data();
    *n = device_array().size();
    return nullptr;
  });
  fake.set(api::EpDevice_EpName, +[](const OrtEpDevice* d) {
    return reinterpret_cast<const FakeDevice*>(d)->provider.c_str();
  });
  fake.set(api::EpDevice_Device, +[](const OrtEpDevice* d) { return reinterpret_cast<const OrtHardwareDevice*>(d); });
  fake.set(api::HardwareDevice_Type, +[](const OrtHardwareDevice* d) {
    return reinterpret_cast<const FakeDevice*>(d)->hardware;
  });
  fake.set(api::RegisterExecutionProviderLibrary, +[](OrtEnv*, const char* name, const char*) -> OrtStatus* {
    F().record(std::string("Register(") + name + ")");
    registered() = true;
    return nullptr;
  });
  fake.set(api::SessionOptionsAppendExecutionProvider_V2,
           +[](OrtSessionOptions*, OrtEnv*, const OrtEpDevice* const* devices, size_t n, const char* const* keys,
               const char* const*, size_t options) -> OrtStatus* {
             std::string call = "AppendV2(";
             for (size_t i = 0; i < n; ++i) call += reinterpret_cast<const FakeDevice*>(devices[i])->provider + "/" +
                                                    std::to_string(reinterpret_cast<const FakeDevice*>(devices[i])->hardware) + " ";
             call += std::to_string(options) + (keys == nullptr ? " null-keys)" : ")");
             F().record(call);
             return nullptr;
           });
}

TEST_F(FakeSessions, PluginDeviceChoice) {
  install_device_members(fake_);
  std::string library = talvo::ort::testing::wheel_library_path();  // any regular file stands for the plugin library
  if (library.empty()) library = "/proc/self/exe";
  registered() = false;
  script() = {{"CPUExecutionProvider", 0}};
  after_registration() = {{"CPUExecutionProvider", 0}, {"Acme.Gpu", 1}, {"AcmeEp", 1}, {"AcmeEp", 2}, {"AcmeEp", 1}};
  auto env = OrtEnvironment::acquire("plugin-env");
  OrtSessionOptionsHandle options(F().object<OrtSessionOptions>("options"));
  testing::EventCapture events;
  provider_kind::Plugin gpu{library, "acme", {}, "gpu"};
  ASSERT_TRUE(append_plugin_provider(*env, options.get(), gpu));
  provider_kind::Plugin all{library, "acme", {{"k", "v"}}, "TPU"};
  ASSERT_TRUE(append_plugin_provider(*env, options.get(), all));
  provider_kind::Plugin npu{library, "acme", {}, "cpu"};
  EXPECT_EQ(append_plugin_provider(*env, options.get(), npu).error().display(),
            "Invalid argument: execution provider plugin 'acme' exposes no cpu device; unset TALVO_EP_DEVICE or choose "
            "an available hardware class");
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"Register(acme)", "AppendV2(AcmeEp/1 0 null-keys)",
                                                   "AppendV2(AcmeEp/1 AcmeEp/2 AcmeEp/1 1)"}));
  auto warnings = events.events();
  bool warned = false;
  for (const auto& e : warnings)
    warned = warned || (e.message.rfind("TALVO_EP_DEVICE is not a recognized hardware class", 0) == 0 &&
                        e.fields.at(0).value == "TPU");
  EXPECT_TRUE(warned);
  provider_kind::Plugin other{library + "/../x", "acme", {}, std::nullopt};
  EXPECT_EQ(append_plugin_provider(*env, options.get(), other).error().display().rfind(
                "Invalid argument: execution provider plugin library not found at", 0),
            0u);
}

TEST_F(FakeSessions, DeviceListsSkipNullEntries) {
  fake_.set(api::GetEpDevices, +[](const OrtEnv*, const OrtEpDevice* const** out, size_t* n) -> OrtStatus* {
    static int a, c;
    static const OrtEpDevice* devices[] = {reinterpret_cast<const OrtEpDevice*>(&a), nullptr,
                                           reinterpret_cast<const OrtEpDevice*>(&c)};
    *out = devices;
    *n = 3;
    return nullptr;
  });
  auto listed = list_ep_devices(*env_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  fake_.set(api::GetEpDevices, +[](const OrtEnv*, const OrtEpDevice* const**, size_t*) -> OrtStatus* {
    return F().status(6, "no devices");
  });
  EXPECT_EQ(list_ep_devices(*env_).error().display(), "ORT error: no devices (code: 6)");
}

TEST_F(FakeSessions, PluginThatAddsNoDevicesStaysUnresolved) {
  install_device_members(fake_);
  std::string library = "/proc/self/exe";
  registered() = false;
  script() = {};
  after_registration() = {};
  auto env = OrtEnvironment::acquire("plugin-env-2");
  OrtSessionOptionsHandle options(F().object<OrtSessionOptions>("options"));
  provider_kind::Plugin p{library, "empty_ep", {}, std::nullopt};
  EXPECT_EQ(append_plugin_provider(*env, options.get(), p).error().display(),
            "Invalid argument: execution provider plugin 'empty_ep' registered from /proc/self/exe but contributed no new "
            "execution-provider devices");
  EXPECT_EQ(append_plugin_provider(*env, options.get(), p).error().display(),
            "Invalid argument: execution provider plugin 'empty_ep' (from /proc/self/exe) was already registered but its "
            "provider name is unknown");
}

}  // namespace
}  // namespace talvo::ort
