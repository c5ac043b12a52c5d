// Session creation: option parsing, provider choice, the model source and
// the phase records of a build.
#include <gtest/gtest.h>

#include "dovra-session/builder.hpp"
#include "dovra-session/session_fixtures.hpp"
#include "dovra-tracer/trace_sink.hpp"

namespace dovra::session {
namespace {

using dovra::testing::session_fixtures::generated;

struct OptionCase {
  std::map<std::string, std::string> options;
  const char* error;  // nullptr: accepted
  OptimizationLevel level = OptimizationLevel::None;
  EpContextSettings ep{};
};

TEST(SessionOptions, ValuesAreTrimmedAndCheckedPerKey) {
  const OptionCase cases[] = {
      {{}, nullptr},
      {{{"optimization", "  BASIC \t"}}, nullptr, OptimizationLevel::Basic},
      {{{"optimization", "\u3000all\u00a0"}}, nullptr, OptimizationLevel::All},
      {{{"optimization", "Off"}}, nullptr, OptimizationLevel::None},
      {{{"optimization", " Basic "}}, nullptr, OptimizationLevel::Basic},
      {{{"optimization", "OFF"}}, nullptr, OptimizationLevel::None},
      {{{"optimization", "0"}}, nullptr, OptimizationLevel::None},
      {{{"optimization", "2"}}, "invalid value \"2\" for session option \"optimization\": expected one of none, basic, all"},
      {{{"optimization", "true"}}, "invalid value \"true\" for session option \"optimization\": expected one of none, basic, all"},
      {{{"optimization", ""}}, "invalid value \"\" for session option \"optimization\": expected one of none, basic, all"},
      {{{"optimization", "fast"}}, "invalid value \"fast\" for session option \"optimization\": expected one of none, basic, all"},
      {{{"ep.context_enable", " TRUE "}}, nullptr, OptimizationLevel::None, {std::nullopt, true, true}},
      {{{"ep.context_enable", ""}}, "invalid value \"\" for session option \"ep.context_enable\": expected one of 0, 1, true, false"},
      {{{"ep.context_embed_mode", "true"}},
       "invalid value \"true\" for session option \"ep.context_embed_mode\": expected one of 0, 1"},
      {{{"ep.context_embed_mode", " 0 "}}, nullptr, OptimizationLevel::None, {std::nullopt, false, false}},
      {{{"ep.context_file_path", "   "}}, nullptr},
      {{{"ep.context_file_path", " ctx.onnx "}}, nullptr, OptimizationLevel::None, {" ctx.onnx ", false, true}},
      {{{"Optimization", "basic"}}, "unknown session option: Optimization"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "accepted");
    auto parsed = parse_session_options(c.options);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->optimization, c.level);
    EXPECT_EQ(parsed->ep_context, c.ep);
  }
}

struct DeviceCase {
  DeviceSelection selection;
  const char* error;
};

TEST(SessionBuild, ProviderChoiceRefusesDevicesThisBuildLacks) {
  using K = ir::DeviceType::Kind;
  const DeviceCase cases[] = {
      {{DeviceSelection::CudaRequest{}}, "CUDA:0 requested, but dovra-session was built without the `cuda` feature"},
      {{DeviceSelection::CudaRequest{3}}, "CUDA:3 requested, but dovra-session was built without the `cuda` feature"},
      {{ir::DeviceId{{K::Cuda, 0}, 2}}, "CUDA:2 requested, but dovra-session was built without the `cuda` feature"},
      {{ir::DeviceId{{K::Cpu, 0}, 1}}, "Cpu:1 is not implemented by dovra-session"},
      {{ir::DeviceId{{K::Rocm, 0}, 0}}, "Rocm:0 is not implemented by dovra-session"},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.error);
    SessionBuilder builder;
    builder.device(c.selection).model_bytes(std::vector<uint8_t>{});
    auto built = std::move(builder).build();
    ASSERT_FALSE(built);
    ASSERT_NE(built.error().get_if<SessionError::ExecutionProviderUnavailable>(), nullptr);
    EXPECT_NE(built.error().display().find(c.error), std::string::npos) << built.error().display();
  }
}

TEST(SessionBuild, SourceAndOptionFailures) {
  {
    auto built = SessionBuilder().build();
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().get_if<SessionError::NoModelSource>(), nullptr);
  }
  {
    SessionBuilder builder;
    builder.option("graph_optimization_level", "1").model_bytes(std::vector<uint8_t>{1, 2});
    auto built = std::move(builder).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), "unknown session option: graph_optimization_level");
  }
  {
    SessionBuilder builder;
    builder.model_bytes(std::vector<uint8_t>{0xff, 0xff, 0xff});
    auto built = std::move(builder).build();
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().get_if<SessionError::Load>(), nullptr) << built.error().display();
  }
}

TEST(SessionBuild, WarmupNamesMustBeInputs) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  SessionBuilder builder;
  builder.model_path(generated().model("matmul")).warmup_inputs({{"X", {1, 3}}, {"Q", {1}}});
  auto built = std::move(builder).build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "input not found: Q");
}

class RecordingWriter final : public tracer::TraceWriter {
 public:
  void write(const tracer::TraceEvent& e) override { events.push_back(e); }
  bool flush() override { return true; }
  std::vector<tracer::TraceEvent> events;
};

std::vector<tracer::TraceEvent> traced_build(SessionBuilder builder, bool& ok) {
  auto sink = tracer::TraceSink::create();
  auto writer = std::make_shared<RecordingWriter>();
  sink->set_writer(writer);
  sink->set_enabled(true);
  tracer::install_global_sink(sink);
  ok = static_cast<bool>(std::move(builder).build());
  tracer::install_global_sink(nullptr);
  return writer->events;
}

std::vector<std::string> session_phase_names(const std::vector<tracer::TraceEvent>& events) {
  std::vector<std::string> names;
  for (const auto& e : events)
    if (e.name.starts_with("session.") && e.name.find("node_placement") == std::string::npos &&
        e.name.find("initializer_buffers") == std::string::npos && e.name.find("execution_plan") == std::string::npos &&
        e.name.find("lazy_weight_handles") == std::string::npos && e.name.find("residency_plan") == std::string::npos)
      names.push_back(e.name);
    else if (e.name == "load.model_metadata")
      names.push_back(e.name);
  return names;
}

TEST(SessionBuild, PhasesAreRecordedInOrder) {
  DOVRA_REQUIRE_SESSION_FIXTURES();
  bool ok = false;
  SessionBuilder plain;
  plain.model_path(generated().model("matmul"));
  auto events = traced_build(std::move(plain), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(session_phase_names(events),
            (std::vector<std::string>{"session.select_execution_provider", "load.model_metadata", "session.fp16_decode",
                                      "session.normalize_validate", "session.io_meta", "session.epcontext_restore",
                                      "session.executor_build"}));
  for (const auto& e : events) {
    if (e.name != "session.select_execution_provider") continue;
    ASSERT_TRUE(e.args);
    EXPECT_EQ(*e.args->get("device")->as_str(), "cpu");
    EXPECT_EQ(*e.args->get("device_index")->as_u64(), 0u);
  }

  SessionBuilder optimized;
  optimized.model_path(generated().model("matmul")).option("optimization", "basic").warmup_inputs({{"X", {}}});
  events = traced_build(std::move(optimized), ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> names = session_phase_names(events);
  EXPECT_EQ(std::count(names.begin(), names.end(), "session.optimize_graph"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "session.optimize_shape_inference"), 1);
  EXPECT_EQ(names.back(), "session.warmup");

  // A failing phase is still submitted, without fields.
  SessionBuilder failing;
  failing.model_bytes(std::vector<uint8_t>{0xff, 0xff});
  events = traced_build(std::move(failing), ok);
  ASSERT_FALSE(ok);
  auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.name == "load.model_metadata"; });
  ASSERT_NE(it, events.end());
  EXPECT_TRUE(!it->args || it->args->get("bytes") == nullptr);
}

}  // namespace
}  // namespace dovra::session
