// Kernels made ahead of the steps: during the build of a graph without
// symbols, at warm-up, and by each run for the steps its shapes settle. A
// counting provider shows when each kernel is created.
#include "dovra-session/executor/plan/kernel_compile_plan.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/build/initializer_buffers.hpp"
#include "dovra-session/executor/plan/plan_derivation.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/session_test_support.hpp"
#include "dovra-tracer/trace_sink.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using ir::Dim;
using ir::ValueId;
using testing::CountingProvider;

struct Chain {
  ir::Graph graph;
  ValueId x, y;
};

// X -> A -> v1 -> B -> Y, every value of shape `dims`.
Chain chain(std::vector<Dim> dims) {
  Chain c;
  ir::Graph& g = c.graph;
  g.opset_imports[""] = 17;
  c.x = g.add_value(DataType::Float32, dims);
  g.value_mut(c.x).name = "X";
  g.add_input(c.x);
  ValueId prev = c.x;
  for (const char* op : {"A", "B"}) {
    ValueId out = g.add_value(DataType::Float32, dims);
    ir::Node n;
    n.op_type = op;
    n.name = std::string(op) + "_node";
    n.inputs = {prev};
    n.outputs = {out};
    g.add_node(std::move(n));
    prev = out;
  }
  c.y = prev;
  g.value_mut(c.y).name = "Y";
  g.add_output(c.y);
  return c;
}

// The chain with every value of shape [batch, 2], batch symbolic.
Chain batch_chain() {
  Chain c = chain({});
  Dim batch = Dim::symbolic(c.graph.new_symbol("batch"));
  c.graph.values.for_each_mut([&](ir::Value& v) { v.shape = {batch, Dim::fixed(2)}; });
  return c;
}

Executor build(Chain& c, const std::shared_ptr<CountingProvider>& provider) {
  auto built = build_executor_instance({std::move(c.graph), std::make_shared<loader::WeightStore>(), provider});
  EXPECT_TRUE(built) << built.error().display();
  return std::move(built).value();
}

std::vector<float> run(Executor& ex, std::vector<uint64_t> dims, const std::vector<float>& values) {
  Tensor x = testing::float_tensor(std::move(dims), values);
  HostInput inputs[] = {{"X", x}};
  auto out = run_executor(ex, inputs);
  EXPECT_TRUE(out) << out.error().display();
  if (!out) return {};
  return testing::floats_of(std::get<Tensor>((*out)[0].v));
}

TEST(KernelCompilePlan, StaticGraphCompilesAtBuildAndItsRunsCreateNone) {
  auto provider = std::make_shared<CountingProvider>();
  Chain c = chain({Dim::fixed(2), Dim::fixed(2)});
  Executor ex = build(c, provider);
  EXPECT_FALSE(ex.plan.has_symbols);
  EXPECT_EQ(provider->created, 2);
  EXPECT_EQ(ex.plan.kernel_cache.size(), 2u);
  for (const StepFrame& frame : ex.plan.frames) {
    const std::optional<KernelCacheKey>& key = frame.kernel_key;
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->input_shapes, (KeyShapes{{2, 2}}));
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(ex, {2, 2}, {1, 2, 3, 4}), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(provider->created, 2) << "run " << i;
  }
  // Warm-up finds every kernel current and makes none.
  ASSERT_TRUE(prepare_static_kernels(ex));
  EXPECT_EQ(provider->created, 2);
}

TEST(KernelCompilePlan, SymbolicGraphCompilesOnItsRuns) {
  auto provider = std::make_shared<CountingProvider>();
  Chain c = batch_chain();
  Executor ex = build(c, provider);
  EXPECT_TRUE(ex.plan.has_symbols);
  EXPECT_EQ(provider->created, 0);  // nothing at build
  ASSERT_TRUE(prepare_static_kernels(ex));
  EXPECT_EQ(provider->created, 0);  // nor at warm-up
  EXPECT_TRUE(std::all_of(ex.plan.frames.begin(), ex.plan.frames.end(),
                          [](const StepFrame& f) { return !f.kernel_key.has_value(); }));

  struct Step {
    uint64_t batch;
    int created;  // kernels made so far
  };
  for (Step s : {Step{1, 2}, Step{1, 2}, Step{3, 4}, Step{1, 4}}) {
    std::vector<float> in(s.batch * 2);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) - 1.5f;
    EXPECT_EQ(run(ex, {s.batch, 2}, in), in) << "batch " << s.batch;
    EXPECT_EQ(provider->created, s.created) << "batch " << s.batch;
  }
}

// A hand-made executor whose plan holds one step of each kind the compile
// plan tells apart.
struct Mixed {
  Executor ex;
  CountingProvider* provider = nullptr;
  ValueId x, a_out, w;
  size_t const_step = 0, a_step = 0, if_step = 0, seq_step = 0;
};

Mixed mixed() {
  Mixed m;
  auto provider = std::make_shared<CountingProvider>();
  m.provider = provider.get();
  ir::Graph& g = m.ex.plan.graph;
  g.opset_imports[""] = 17;
  m.x = g.add_value(DataType::Float32, {Dim::fixed(4)});
  g.value_mut(m.x).name = "X";
  g.add_input(m.x);
  m.w = g.add_value(DataType::Float32, {Dim::fixed(4)});
  ir::TensorData weight;
  weight.dtype = DataType::Float32;
  weight.dims = {4};
  weight.data = support::Bytes(std::vector<uint8_t>(16, 0));
  g.set_initializer(m.w, ir::InitializerData{std::move(weight)});
  auto node = [&](const char* op, std::vector<std::optional<ValueId>> in) {
    ValueId out = g.add_value(DataType::Float32, {Dim::fixed(4)});
    ir::Node n;
    n.op_type = op;
    n.inputs = std::move(in);
    n.outputs = {out};
    g.add_node(std::move(n));
    return out;
  };
  node("Constant", {});
  // An absent slot between two present ones stays an empty shape in the key.
  m.a_out = node("A", {m.x, std::nullopt, m.w});
  node("If", {m.a_out});
  node("SequenceConstruct", {m.a_out});
  m.ex.identity.provider = provider;
  m.ex.buffers.weights = std::make_shared<loader::WeightStore>();
  EXPECT_TRUE(prepare_initializer_buffers(m.ex));
  auto order = g.topological_order();
  EXPECT_TRUE(order);
  derive_execution_plan(m.ex.plan, *m.ex.identity.provider, *order);
  for (size_t i = 0; i < m.ex.plan.steps.size(); ++i) {
    const std::string& op = g.node(m.ex.plan.steps[i].node).op_type;
    if (op == "Constant") m.const_step = i;
    if (op == "A") m.a_step = i;
    if (op == "If") m.if_step = i;
    if (op == "SequenceConstruct") m.seq_step = i;
  }
  return m;
}

TEST(KernelCompilePlan, ProviderArtifactsAreSettledOncePerNewKernelEpoch) {
  auto provider = std::make_shared<CountingProvider>();
  Chain c = batch_chain();
  Executor ex = build(c, provider);
  EXPECT_EQ(provider->artifact_reports, 0);  // a symbolic graph compiles nothing at build
  // New shapes make kernels (a new epoch), which the provider settles
  // before the steps run; unchanged shapes ask nothing more.
  struct Step {
    uint64_t batch;
    int reports;
  };
  for (Step s : {Step{1, 2}, Step{1, 2}, Step{3, 3}}) {
    std::vector<float> in(s.batch * 2, 1.0f);
    EXPECT_EQ(run(ex, {s.batch, 2}, in), in);
    EXPECT_EQ(provider->artifact_reports, s.reports) << s.batch;
  }

  // An answer still pending at a new epoch stops the run before any step
  // (pending is an answer only under route residency).
  ex.identity.scope.route_residency = ep::RouteResidencyPolicy::Enabled;
  provider->artifact_state = {ep::ProviderArtifactState::Pending{std::string("weights uploading")}};
  int created = provider->created;
  Tensor x = testing::float_tensor({5, 2}, std::vector<float>(10, 1.0f));
  HostInput inputs[] = {{"X", x}};
  auto refused = run_executor(ex, inputs);
  ASSERT_FALSE(refused);
  const auto* pending = refused.error().get_if<SessionError::ExecutionProviderArtifactsPending>();
  ASSERT_NE(pending, nullptr) << refused.error().display();
  EXPECT_EQ(pending->reason, "weights uploading");
  EXPECT_EQ(provider->created, created + 2);  // made, never run
}

TEST(KernelCompilePlan, StepsAreChosenByKindAndResolvedInputs) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, std::vector<uint64_t>>> table;  // (X or A's output?, dims)
    KernelPlanCounts want;
    int created;  // in total, after this pass
  };
  // The cases run one after another on one executor.
  const Case cases[] = {
      {"empty table: only the node without inputs",
       {},
       {.plan_len = 4, .compiled_nodes = 1, .skipped_control_flow = 1, .skipped_sequence = 1,
        .skipped_unresolved = 1, .cache_entries_before = 0, .cache_entries_after = 1},
       1},
      {"X resolved; the weight has no entry, so A still waits",
       {{true, {4}}},
       {.plan_len = 4, .compiled_nodes = 0, .skipped_control_flow = 1, .skipped_sequence = 1,
        .skipped_unresolved = 1, .cache_entries_before = 1, .cache_entries_after = 1},
       1},
  };
  Mixed m = mixed();
  for (const Case& c : cases) {
    ResolvedShapes table;
    for (const auto& [is_x, dims] : c.table) table[is_x ? m.x : m.a_out] = dims;
    auto counts = compile_kernel_plan(m.ex, table);
    ASSERT_TRUE(counts) << c.what << ": " << counts.error().display();
    EXPECT_EQ(*counts, c.want) << c.what;
    EXPECT_EQ(m.provider->created, c.created) << c.what;
  }

  // Every input resolved: A is compiled with its absent slot as an empty
  // shape and its weight flagged constant; a second pass compiles nothing.
  ResolvedShapes full = resolve_value_shapes_lenient(m.ex.plan, {});
  KernelPlanCounts once{.plan_len = 4, .compiled_nodes = 1, .skipped_control_flow = 1, .skipped_sequence = 1,
                        .skipped_unresolved = 0, .cache_entries_before = 1, .cache_entries_after = 2};
  KernelPlanCounts again = once;
  again.compiled_nodes = 0;
  again.cache_entries_before = 2;
  EXPECT_EQ(compile_kernel_plan(m.ex, full).value(), once);
  EXPECT_EQ(compile_kernel_plan(m.ex, full).value(), again);
  EXPECT_EQ(m.provider->created, 2);
  ASSERT_TRUE(m.ex.plan.frames[m.a_step].kernel_key.has_value());
  EXPECT_EQ(m.ex.plan.frames[m.a_step].kernel_key->input_shapes, (KeyShapes{{4}, {}, {4}}));
  EXPECT_FALSE(m.ex.plan.frames[m.if_step].kernel_key.has_value());
  EXPECT_FALSE(m.ex.plan.frames[m.seq_step].kernel_key.has_value());
  EXPECT_EQ(m.ex.plan.frames[m.const_step].kernel_key->input_shapes, KeyShapes{});
}

TEST(KernelCompilePlan, EvictedKernelIsCompiledAgainAtUnchangedShapes) {
  Mixed m = mixed();
  // One variant per node: any other shape of A's node evicts its kernel.
  std::destroy_at(&m.ex.plan.kernel_cache);
  std::construct_at(&m.ex.plan.kernel_cache, std::nullopt, uint64_t{1});
  ResolvedShapes full = resolve_value_shapes_lenient(m.ex.plan, {});
  ASSERT_TRUE(compile_kernel_plan(m.ex, full));
  KernelCacheKey kept = *m.ex.plan.frames[m.a_step].kernel_key;

  const PlanStep& step = m.ex.plan.steps[m.a_step];
  std::vector<std::vector<int64_t>> other{{8}, {}, {4}};
  bool constants[3] = {false, false, true};
  KernelRequest evicting{step.node, &m.ex.plan.graph.node(step.node), other, step.input_types, constants, {}, 17,
                         false, m.ex.identity.artifacts, &m.ex.identity.readiness, m.provider, {}};
  ASSERT_TRUE(m.ex.plan.kernel_cache.get_or_create(evicting));
  ASSERT_FALSE(m.ex.plan.kernel_cache.contains(kept));

  int created = m.provider->created;
  auto counts = compile_kernel_plan(m.ex, full);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->compiled_nodes, 1u);
  EXPECT_EQ(m.provider->created, created + 1);
  EXPECT_TRUE(m.ex.plan.kernel_cache.contains(kept));
}

TEST(KernelCompilePlan, FailingStepEndsThePassAndKeepsItsLastKey) {
  Mixed m = mixed();
  ResolvedShapes full = resolve_value_shapes_lenient(m.ex.plan, {});
  ASSERT_TRUE(compile_kernel_plan(m.ex, full));
  KernelCacheKey before = *m.ex.plan.frames[m.a_step].kernel_key;

  full[m.x] = {6};
  m.provider->decline = "not at this shape";
  auto counts = compile_kernel_plan(m.ex, full);
  ASSERT_FALSE(counts);
  const auto* e = counts.error().get_if<SessionError::UnsupportedOp>();
  ASSERT_NE(e, nullptr) << counts.error().display();
  EXPECT_EQ(e->reason, "not at this shape");
  EXPECT_EQ(e->node, fmt::format("<unnamed node #{}>", m.ex.plan.steps[m.a_step].node.value));
  EXPECT_EQ(*m.ex.plan.frames[m.a_step].kernel_key, before);

  // A provider without a handler is named by the no-handler text.
  m.provider->decline.clear();
  m.provider->no_handler = true;
  counts = compile_kernel_plan(m.ex, full);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().get_if<SessionError::UnsupportedOp>()->reason,
            "no handler for ai.onnx::A at opset 17 — add a claim+handler");
  EXPECT_EQ(*m.ex.plan.frames[m.a_step].kernel_key, before);
}

class RecordingWriter final : public tracer::TraceWriter {
 public:
  void write(const tracer::TraceEvent& e) override { events.push_back(e); }
  bool flush() override { return true; }
  std::vector<tracer::TraceEvent> events;
};

TEST(KernelCompilePlan, BuildRecordsStaticMaterialization) {
  auto sink = tracer::TraceSink::create();
  auto writer = std::make_shared<RecordingWriter>();
  sink->set_writer(writer);
  sink->set_enabled(true);
  tracer::install_global_sink(sink);
  auto provider = std::make_shared<CountingProvider>();
  Chain c = chain({Dim::fixed(3)});
  Executor ex = build(c, provider);
  tracer::install_global_sink(nullptr);

  std::map<std::string, std::map<std::string, uint64_t>> fields;
  for (const auto& e : writer->events) {
    if (e.name != "session.static_materialize" && e.name != "session.kernel_compile_plan") continue;
    ASSERT_TRUE(e.args) << e.name;
    for (const char* key : {"resolved_values", "buffers", "plan_len", "cache_entries", "compiled_nodes",
                            "skipped_unresolved", "cache_entries_before", "cache_entries_after"})
      if (const auto* f = e.args->get(key)) fields[e.name][key] = *f->as_u64();
  }
  // X, v1 and Y resolved; two steps, two kernels; no buffer yet (the first
  // run reserves them).
  EXPECT_EQ(fields["session.static_materialize"],
            (std::map<std::string, uint64_t>{{"resolved_values", 3}, {"buffers", 0}, {"plan_len", 2},
                                             {"cache_entries", 2}}));
  EXPECT_EQ(fields["session.kernel_compile_plan"],
            (std::map<std::string, uint64_t>{{"plan_len", 2}, {"compiled_nodes", 2}, {"skipped_unresolved", 0},
                                             {"cache_entries_before", 0}, {"cache_entries_after", 2}}));
}

// The compile plan records of the runs of a static graph, field by field.
std::vector<std::map<std::string, uint64_t>> run_plan_records(Executor& ex, int runs) {
  auto sink = tracer::TraceSink::create();
  auto writer = std::make_shared<RecordingWriter>();
  sink->set_writer(writer);
  sink->set_enabled(true);
  tracer::install_global_sink(sink);
  for (int i = 0; i < runs; ++i) EXPECT_EQ(run(ex, {2, 2}, {1, 2, 3, 4}), (std::vector<float>{1, 2, 3, 4}));
  tracer::install_global_sink(nullptr);
  std::vector<std::map<std::string, uint64_t>> out;
  for (const auto& e : writer->events) {
    if (e.name != "session.kernel_compile_plan" || !e.args) continue;
    auto& fields = out.emplace_back();
    for (const char* key : {"plan_len", "compiled_nodes", "skipped_control_flow", "skipped_sequence",
                            "skipped_unresolved", "cache_entries_before", "cache_entries_after"})
      if (const auto* f = e.args->get(key)) fields[key] = *f->as_u64();
  }
  return out;
}

TEST(KernelCompilePlan, RunsOfAStaticGraphRepeatTheirSettledPass) {
  auto provider = std::make_shared<CountingProvider>();
  Chain c = chain({Dim::fixed(2), Dim::fixed(2)});
  Executor ex = build(c, provider);
  const std::map<std::string, uint64_t> settled{
      {"plan_len", 2},          {"compiled_nodes", 0},        {"skipped_control_flow", 0}, {"skipped_sequence", 0},
      {"skipped_unresolved", 0}, {"cache_entries_before", 2}, {"cache_entries_after", 2}};
  // Every run records its pass, whether it walked the plan or not.
  EXPECT_EQ(run_plan_records(ex, 3), (std::vector<std::map<std::string, uint64_t>>(3, settled)));

  // A step that obtained another kernel in between: the next pass walks the
  // plan and puts the step's own kernel back, then passes settle again.
  bool constants[1] = {false};
  ASSERT_TRUE(obtain_step_kernel(ex, 0, KeyShapes{{4, 2}}, std::span<const bool>(constants, 1)));
  std::map<std::string, uint64_t> walked = settled;
  walked["compiled_nodes"] = 1;
  walked["cache_entries_before"] = walked["cache_entries_after"] = 3;
  std::map<std::string, uint64_t> after = settled;
  after["cache_entries_before"] = after["cache_entries_after"] = 3;
  EXPECT_EQ(run_plan_records(ex, 2), (std::vector<std::map<std::string, uint64_t>>{walked, after}));
  EXPECT_EQ(ex.plan.frames[0].kernel_key->input_shapes, (KeyShapes{{2, 2}}));
  EXPECT_EQ(provider->created, 3);
}

TEST(KernelCompilePlan, StaticGraphWhoseKernelCannotBeMadeFailsTheBuild) {
  auto provider = std::make_shared<CountingProvider>();
  provider->no_handler = true;
  Chain c = chain({Dim::fixed(2)});
  auto built = build_executor_instance({std::move(c.graph), std::make_shared<loader::WeightStore>(), provider});
  ASSERT_FALSE(built);
  const auto* e = built.error().get_if<SessionError::UnsupportedOp>();
  ASSERT_NE(e, nullptr) << built.error().display();
  EXPECT_EQ(e->node, "A_node");
  EXPECT_EQ(e->reason, "no handler for ai.onnx::A at opset 17 — add a claim+handler");
}

}  // namespace
}  // namespace dovra::session
