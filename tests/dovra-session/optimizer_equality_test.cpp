// The session's optimizer list changes how a graph runs, never what it
// computes: models run at level "all" give the outputs they give at level
// "none", with the same names in the same order, and the folded graphs keep
// fewer nodes.
#include <gtest/gtest.h>

#include <algorithm>

#include "dovra-tracer/trace_sink.hpp"
#include "dovra-session/optimizer_cases.hpp"

namespace dovra::session {
namespace {

namespace oc = dovra::testing::optimizer_cases;

class RecordingWriter final : public tracer::TraceWriter {
 public:
  void write(const tracer::TraceEvent& e) override { events.push_back(e); }
  bool flush() override { return true; }
  std::vector<tracer::TraceEvent> events;
};

// The outcome at `level` and the events an enabled global sink saw meanwhile.
oc::Outcome traced_run(const oc::Case& c, const std::string& level, std::vector<tracer::TraceEvent>& events) {
  auto sink = tracer::TraceSink::create();
  auto writer = std::make_shared<RecordingWriter>();
  sink->set_writer(writer);
  sink->set_enabled(true);
  tracer::install_global_sink(sink);
  oc::Outcome out = oc::run_case(c, level);
  tracer::install_global_sink(nullptr);
  events = writer->events;
  return out;
}

const tracer::TraceEvent* find_event(const std::vector<tracer::TraceEvent>& events, const std::string& name) {
  auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
  return it == events.end() ? nullptr : &*it;
}

uint64_t u64_field(const tracer::TraceEvent& e, const char* key) {
  const tracer::FieldValue* v = e.args ? e.args->get(key) : nullptr;
  return v && v->as_u64() ? *v->as_u64() : UINT64_MAX;
}

struct ExporterCase {
  std::string model;
  // Live node counts the two passes' records report.
  uint64_t before_folding, after_folding, after_elimination;
};

TEST(OptimizerEquality, ExporterGraphsKeepTheirOutputsWithFewerNodes) {
  static const oc::Generated generated = oc::generate("exporter");
  if (!generated.failure.empty()) GTEST_SKIP() << generated.failure;
  const ExporterCase cases[] = {
      // Shapes and constants fold; Gather ends each chain, as exporters write it.
      {"shape_chain", 13, 5, 5},
      {"transposed_weights", 6, 2, 2},
      {"position_arithmetic", 9, 2, 2},
      {"dead_branches", 5, 5, 2},
      // The Relu whose output only the Loop body reads stays.
      {"loop_reads_outer", 4, 2, 2},
      {"encoder_block", 33, 22, 22},
      {"mlp", 10, 7, 6},
  };
  for (const ExporterCase& want : cases) {
    SCOPED_TRACE(want.model);
    ASSERT_TRUE(generated.cases.contains(want.model));
    const oc::Case& c = generated.cases.at(want.model);
    std::vector<tracer::TraceEvent> plain_events, optimized_events;
    oc::Outcome none = traced_run(c, "", plain_events);
    oc::Outcome all = traced_run(c, "all", optimized_events);
    ASSERT_EQ(none.failure, "");
    ASSERT_EQ(all.failure, "");
    EXPECT_EQ(oc::compare(none, all), "");

    EXPECT_FALSE(find_event(plain_events, "session.optimize_graph"));
    EXPECT_FALSE(find_event(plain_events, "optimize.ConstantFolding"));
    const tracer::TraceEvent* phase = find_event(optimized_events, "session.optimize_graph");
    const tracer::TraceEvent* folding = find_event(optimized_events, "optimize.ConstantFolding");
    const tracer::TraceEvent* elimination = find_event(optimized_events, "optimize.DeadNodeElimination");
    ASSERT_TRUE(phase && folding && elimination);
    EXPECT_TRUE(find_event(optimized_events, "session.optimize_shape_inference"));
    EXPECT_LT(folding, elimination);
    for (const tracer::TraceEvent* pass : {folding, elimination}) {
      ASSERT_TRUE(pass->args);
      EXPECT_EQ(pass->args->keys(), (std::vector<std::string>{"pass", "nodes_before", "values_before", "nodes_after",
                                                               "nodes_delta", "values_after", "source"}));
    }
    EXPECT_EQ(u64_field(*phase, "passes"), 2u);
    EXPECT_EQ(u64_field(*phase, "nodes_before"), want.before_folding);
    EXPECT_EQ(u64_field(*phase, "nodes_after_passes"), want.after_elimination);
    EXPECT_EQ(u64_field(*folding, "nodes_before"), want.before_folding);
    EXPECT_EQ(u64_field(*folding, "nodes_after"), want.after_folding);
    EXPECT_EQ(u64_field(*elimination, "nodes_before"), want.after_folding);
    EXPECT_EQ(u64_field(*elimination, "nodes_after"), want.after_elimination);
  }
}

TEST(OptimizerEquality, NodeTestSuiteGivesTheSameOutputsAtLevelAllAsAtNone) {
  static const oc::Generated generated = oc::generate("node-tests");
  if (!generated.failure.empty()) GTEST_SKIP() << generated.failure;
  size_t compared = 0;
  std::vector<std::string> problems;
  for (const auto& [name, c] : generated.cases) {
    oc::Outcome none = oc::run_case(c, "none");
    if (!none.failure.empty()) continue;  // not runnable here: the conformance suite tracks it
    oc::Outcome all = oc::run_case(c, "all");
    std::string diff = all.failure.empty() ? oc::compare(none, all) : all.failure;
    if (!diff.empty()) problems.push_back(name + ": " + diff);
    ++compared;
  }
  std::cout << "optimizer equality: " << compared << " node test models compared, " << problems.size()
            << " differ\n";
  EXPECT_GT(compared, 500u);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace dovra::session
