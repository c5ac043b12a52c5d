// Sessions on the real onnxruntime library over models the `onnx` package
// wrote: the same port metadata and outputs that onnxruntime reports, from a
// file, from TextFormat and from bytes with external initializers in memory;
// and provider chains with their fallbacks and refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "event_capture.hpp"
#include "real_ort.hpp"
#include "talvo-ort/binding.hpp"
#include "talvo-ort/session/session.hpp"

namespace talvo::ort {
namespace {

using runtime_config::RuntimeConfig;
namespace fs = std::filesystem;

class RealOrt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::real_ort_available()) GTEST_SKIP() << "the onnxruntime wheel was not found at configure time";
    ASSERT_EQ(testing::ort_models().failure, "");
    auto env = OrtEnvironment::acquire("talvo-test");
    ASSERT_TRUE(env) << env.error().display();
    env_ = std::make_shared<OrtEnvironment>(std::move(*env));
  }
  const testing::ModelFixture& model(const std::string& name) { return testing::ort_models().models.at(name); }
  std::string path(const std::string& file) { return (testing::ort_models().dir / file).string(); }

  static std::vector<uint8_t> read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Runs the model's feeds and compares every output with onnxruntime's.
  void check_session(const SharedSession& session, const std::string& name) {
    const auto& m = model(name);
    ASSERT_EQ(session->inputs().size(), m.inputs.size());
    ASSERT_EQ(session->outputs().size(), m.outputs.size());
    auto same_ports = [](const std::vector<OrtIoInfo>& ours, const std::vector<testing::PortLine>& theirs) {
      for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].name, theirs[i].name);
        EXPECT_EQ(dtype_onnx_type(ours[i].dtype), theirs[i].element_type) << ours[i].name;
        EXPECT_EQ(ours[i].dims, theirs[i].dims) << ours[i].name;
      }
    };
    same_ports(session->inputs(), m.inputs);
    same_ports(session->outputs(), m.outputs);
    std::vector<OrtTensor> feeds;
    for (const auto& f : m.feeds) {
      auto t = OrtTensor::from_raw_bytes(f.bytes(), f.dims, *dtype_from_onnx(f.element_type));
      ASSERT_TRUE(t) << t.error().display();
      feeds.push_back(std::move(*t));
    }
    std::vector<std::pair<std::string, const OrtTensor*>> inputs;
    for (size_t i = 0; i < feeds.size(); ++i) inputs.emplace_back(m.feeds[i].name, &feeds[i]);
    auto outputs = session->run(inputs);
    ASSERT_TRUE(outputs) << outputs.error().display();
    ASSERT_EQ(outputs->size(), m.expected.size());
    for (size_t i = 0; i < m.expected.size(); ++i) {
      EXPECT_EQ((*outputs)[i].shape(), m.expected[i].dims);
      EXPECT_EQ(dtype_onnx_type((*outputs)[i].dtype()), m.expected[i].element_type);
      EXPECT_EQ(*(*outputs)[i].to_raw_bytes(), m.expected[i].bytes()) << name << " output " << i;
    }
  }

  SharedEnvironment env_;
};

RuntimeConfig config_with(runtime_config::EnvMap env) { return RuntimeConfig::from_env(env); }

TEST_F(RealOrt, SessionsFromFilesMatchOnnxruntime) {
  RuntimeConfig cfg = config_with({});
  for (const char* name : {"add", "typed", "external"}) {
    SCOPED_TRACE(name);
    auto session = create_session_from_path(*env_, path(std::string(name) + ".onnx"), OrtSessionConfig::from_runtime_config(cfg));
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_TRUE((*session)->provider_failures().empty());
    EXPECT_FALSE((*session)->fallback_alternative());
    check_session(*session, name);
  }
}

TEST_F(RealOrt, TextFormatInAnyCaseMatchesTheBinaryModel) {
  RuntimeConfig cfg = config_with({});
  auto session = create_session_from_path(*env_, path("add.TEXTPROTO"), OrtSessionConfig::cpu_default(cfg));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ((*session)->model_label(), path("add.TEXTPROTO"));
  check_session(*session, "add");
}

TEST_F(RealOrt, SessionsFromBytesWithExternalInitializersInMemory) {
  RuntimeConfig cfg = config_with({});
  std::vector<uint8_t> add = read(path("add.onnx"));
  auto plain = create_session_from_memory(*env_, "workflow-island-0", add.data(), add.size(), {},
                                          OrtSessionConfig::cpu_default(cfg));
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ((*plain)->model_label(), "workflow-island-0");
  check_session(*plain, "add");

  std::vector<uint8_t> external = read(path("external.onnx"));
  std::vector<ExternalInitializerFile> files{{"weights.bin", read(path("weights.bin"))}};
  auto session = create_session_from_memory(*env_, "external", external.data(), external.size(), files,
                                            OrtSessionConfig::cpu_default(cfg));
  ASSERT_TRUE(session) << session.error().display();
  check_session(*session, "external");

  auto missing = create_session_from_memory(*env_, "external", external.data(), external.size(), {},
                                            OrtSessionConfig::cpu_default(cfg));
  EXPECT_FALSE(missing) << "without the weights in memory the model is incomplete";
}

TEST_F(RealOrt, MissingModelFile) {
  auto session = create_session_from_path(*env_, path("nothing.onnx"), OrtSessionConfig::cpu_default(config_with({})));
  EXPECT_EQ(session.error().display(), "IO error: Model file not found: " + path("nothing.onnx"));
}

TEST_F(RealOrt, WebGpuThenCpuFallsBackWithOneNote) {
  testing::EventCapture events;
  RuntimeConfig cfg = config_with({{"TALVO_EP", "webgpu,cpu"}});
  auto session = create_session_from_path(*env_, path("add.onnx"), OrtSessionConfig::from_runtime_config(cfg));
  ASSERT_TRUE(session) << session.error().display();
  const auto& s = **session;
  ASSERT_EQ(s.provider_failures().size(), 1u);
  EXPECT_EQ(s.provider_failures()[0].provider, "webgpu");
  EXPECT_EQ(s.provider_failures()[0].error.rfind(
                "Session creation failed: ONNX Runtime execution provider WebGpuExecutionProvider (WebGPU) was "
                "requested, but the linked ONNX Runtime build does not report it. Available providers: [\"",
                0),
            0u)
      << s.provider_failures()[0].error;
  ASSERT_EQ(s.providers().size(), 1u);
  EXPECT_EQ(s.providers()[0].identity.name, "cpu");
  EXPECT_TRUE(s.fallback_alternative());
  auto warnings = events.messages(dovra::support::EventLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("ORT session creation failed while appending execution provider webgpu (position 1) in "
                              "requested chain webgpu; removing only that provider",
                              0),
            0u)
      << warnings[0];
  check_session(*session, "add");
}

TEST_F(RealOrt, RefusedChains) {
  std::vector<uint8_t> add = read(path("add.onnx"));
  struct Case {
    const char* chain;
    std::string expected_start;
    bool memory_fails;  // creation from bytes stops at an unusable entry
    bool path_fails;
  };
  const Case cases[] = {
      {"cuda", "Invalid argument: CUDA support not compiled in", true, true},
      {"foo", "Invalid argument: Unrecognized TALVO_EP value 'foo'. Known values are: cpu, cuda, webgpu", true, true},
      {"foo,cpu", "Invalid argument: Unrecognized TALVO_EP value 'foo'.", true, false},
      {"plugin", "Invalid argument: Invalid TALVO_EP=plugin request: TALVO_EP_LIBRARY must name a non-empty plugin "
                 "library path", true, true},
      {"plugin:", "Invalid argument: Invalid TALVO_EP inline plugin entry: plugin:<library> requires a non-empty "
                  "library path", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    RuntimeConfig cfg = config_with({{"TALVO_EP", c.chain}});
    auto from_path = create_session_from_path(*env_, path("add.onnx"), OrtSessionConfig::from_runtime_config(cfg));
    ASSERT_EQ(!from_path, c.path_fails);
    std::string path_text = from_path ? (*from_path)->provider_failures().at(0).error : from_path.error().display();
    EXPECT_EQ(path_text.rfind(c.expected_start, 0), 0u) << path_text;
    auto from_bytes = create_session_from_memory(*env_, "m", add.data(), add.size(), {},
                                                 OrtSessionConfig::from_runtime_config(cfg));
    ASSERT_EQ(!from_bytes, c.memory_fails);
    EXPECT_EQ(from_bytes.error().display().rfind(c.expected_start, 0), 0u) << from_bytes.error().display();
  }
}

TEST_F(RealOrt, CudaWithFallbackRetriesOnCpu) {
  RuntimeConfig cfg = config_with({{"TALVO_EP", "cuda"}, {"TALVO_EP_FALLBACK", "1"}});
  auto session = create_session_from_path(*env_, path("add.onnx"), OrtSessionConfig::from_runtime_config(cfg));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_TRUE((*session)->fallback_alternative());
  EXPECT_EQ((*session)->provider_failures().size(), 1u);
}

TEST_F(RealOrt, PluginLibraryThatIsNoProviderGivesTheRuntimeStatus) {
  fs::path lib = fs::path(testing::wheel_library_path()).parent_path() / "libonnxruntime_providers_shared.so";
  if (!fs::exists(lib)) GTEST_SKIP() << "no second library beside the wheel's";
  RuntimeConfig cfg = config_with({{"TALVO_EP", "plugin:" + lib.string() + "|name=not_a_provider|device=CPU"}});
  auto session = create_session_from_path(*env_, path("add.onnx"), OrtSessionConfig::from_runtime_config(cfg));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().display().rfind("ORT error: ", 0), 0u) << session.error().display();
  RuntimeConfig missing = config_with({{"TALVO_EP", "plugin:/nonexistent/libep.so"}});
  auto absent = create_session_from_path(*env_, path("add.onnx"), OrtSessionConfig::from_runtime_config(missing));
  EXPECT_EQ(absent.error().display(), "Invalid argument: execution provider plugin library not found at /nonexistent/libep.so");
}

TEST_F(RealOrt, BindingRunsAndHandsBackOutputs) {
  RuntimeConfig cfg = config_with({});
  auto session = create_session_from_path(*env_, path("add.onnx"), OrtSessionConfig::cpu_default(cfg));
  ASSERT_TRUE(session);
  const auto& m = model("add");
  auto x = OrtTensor::from_raw_bytes(m.feeds[0].bytes(), m.feeds[0].dims, OrtDType::Float32);
  auto y = OrtTensor::from_raw_bytes(m.feeds[1].bytes(), m.feeds[1].dims, OrtDType::Float32);
  auto z = OrtTensor::zeros({2, 3}, OrtDType::Float32);
  auto cpu = create_cpu_memory_info();
  auto binding = OrtIoBindingHandle::create(SessionRef::owned(*session));
  ASSERT_TRUE(x && y && z && cpu && binding);
  auto& b = **binding;
  ASSERT_TRUE(b.bind_input("x", *x));
  ASSERT_TRUE(b.bind_input("y", *y));
  ASSERT_TRUE(b.bind_output("z", *z));
  ASSERT_TRUE(b.bind_output_to_device("idx", *cpu));
  ASSERT_TRUE((*session)->run_with_binding(b));
  EXPECT_EQ(*z->to_raw_bytes(), m.expected[0].bytes()) << "written in place";
  auto values = b.output_values({z->value()});
  ASSERT_TRUE(values) << values.error().display();
  ASSERT_EQ(values->size(), 2u);
  EXPECT_FALSE((*values)[0].has_value()) << "the caller's own output, recognised by its memory";
  ASSERT_TRUE((*values)[1].has_value());
  EXPECT_EQ(*(*values)[1]->to_raw_bytes(), m.expected[1].bytes());
  auto taken = b.take_output_tensors();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*(*taken)[0].to_raw_bytes(), m.expected[0].bytes());
  GraphRunOutcome graph = (*session)->run_with_binding_graph(b, -1);
  EXPECT_EQ(graph.kind, GraphRunOutcome::Kind::Success) << (graph.error ? graph.error->display() : "");
  ASSERT_TRUE(b.clear());
}

TEST_F(RealOrt, ASecondThreadInsideABindingIsRefused) {
  RuntimeConfig cfg = config_with({});
  auto session = create_session_from_path(*env_, path("add.onnx"), OrtSessionConfig::cpu_default(cfg));
  ASSERT_TRUE(session);
  EXPECT_FALSE((*session)->guard().check_enabled()) << "CPU sessions declare concurrent runs safe";
  auto binding = OrtIoBindingHandle::create(SessionRef::borrowed(**session));
  auto x = OrtTensor::zeros({2, 3}, OrtDType::Float32);
  ASSERT_TRUE(binding && x);
  auto inside = (*binding)->guard().enter("bind_input");  // this thread is inside, as during a call
  ASSERT_TRUE(inside);
  std::string refusal;
  std::thread([&] {
    auto r = (*binding)->bind_input("x", *x);
    refusal = r ? "<admitted>" : r.error().display();
  }).join();
  EXPECT_EQ(refusal.rfind("IoBinding is in use by thread ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("(operation `bind_input`;"), std::string::npos) << refusal;
  inside->release();
  bool admitted = false;
  std::thread([&] { admitted = static_cast<bool>((*binding)->bind_input("x", *x)); }).join();
  EXPECT_TRUE(admitted);
}

// Run under AddressSanitizer and LeakSanitizer (make asan-ort): every handle
// of every round is released exactly once.
TEST_F(RealOrt, CreateRunReleaseRounds) {
  RuntimeConfig cfg = config_with({});
  const auto& m = model("add");
  for (int round = 0; round < 8; ++round) {
    auto env = OrtEnvironment::acquire("round");
    ASSERT_TRUE(env);
    auto session = create_session_from_path(*env, path("add.onnx"), OrtSessionConfig::cpu_default(cfg));
    ASSERT_TRUE(session);
    auto x = OrtTensor::from_raw_bytes(m.feeds[0].bytes(), m.feeds[0].dims, OrtDType::Float32);
    auto y = OrtTensor::from_raw_bytes(m.feeds[1].bytes(), m.feeds[1].dims, OrtDType::Float32);
    auto outputs = (*session)->run({{"x", &*x}, {"y", &*y}});
    ASSERT_TRUE(outputs);
    auto binding = OrtIoBindingHandle::create(SessionRef::owned(*session));
    auto cpu = create_cpu_memory_info();
    ASSERT_TRUE((*binding)->bind_input("x", *x) && (*binding)->bind_input("y", *y));
    ASSERT_TRUE((*binding)->bind_output("z", (*outputs)[0]) && (*binding)->bind_output_to_device("idx", *cpu));
    ASSERT_TRUE((*session)->run_with_binding(**binding));
    auto values = (*binding)->output_values({(*outputs)[0].value()});
    ASSERT_TRUE(values);
    auto view = OrtTensor::into_shared_view(std::move((*outputs)[1]), {2});
    ASSERT_TRUE(view);
    session->reset();  // the binding keeps the session until it goes
  }
}

}  // namespace
}  // namespace talvo::ort
