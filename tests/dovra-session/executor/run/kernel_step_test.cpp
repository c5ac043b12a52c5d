// One kernel step at a time over a hand-made executor: where each output's
// storage comes from (a view, a donated input buffer, a reused or fresh
// buffer), dense copies for kernels that cannot read strides, what a failing
// kernel gives back, and the workspace a kernel asks for.
#include "dovra-session/executor/run/kernel_step.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/plan/plan_derivation.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/run/activation_report.hpp"
#include "dovra-session/executor/run/dispatch.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using ir::ValueId;

// What a test kernel does, set per operator type.
struct Script {
  bool view = false;                 // answers with a view of input 0
  std::vector<int64_t> view_strides{};// strides of that view; empty: contiguous
  uint64_t view_skip = 0;            // bytes past the input's own offset
  bool strided_ok = true;
  bool reuse = false;
  bool fail = false;
  ep::WorkspaceRequirement workspace{};
};

struct Calls {
  int executed = 0;
  std::optional<ep::KernelWorkspace> workspace;
};

class ScriptKernel final : public ep::Kernel {
 public:
  ScriptKernel(const Script* s, Calls* c) : script(*s), calls(c) {}
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out) const override {
    return execute_with_workspace(in, out, std::nullopt);
  }
  ep::EpResult<void> execute_with_workspace(std::span<const ep::TensorView> in, std::span<ep::TensorViewMut> out,
                                            std::optional<ep::KernelWorkspace> ws) const override {
    ++calls->executed;
    calls->workspace = ws;
    if (script.fail) return support::err(ep::EpError::kernel_failed("refused"));
    if (!script.strided_ok && !in[0].is_contiguous()) return support::err(ep::EpError::kernel_failed("strided input"));
    // Copies input 0 element by element in row-major order.
    std::vector<uint64_t> idx(in[0].dims.size(), 0);
    for (uint64_t i = 0; i < out[0].element_count(); ++i) {
      out[0].at<float>(static_cast<int64_t>(i)) = in[0].at<float>(in[0].offset_of(idx));
      for (size_t a = idx.size(); a-- > 0;) {
        if (++idx[a] < in[0].dims[a]) break;
        idx[a] = 0;
      }
    }
    return support::ok;
  }
  ep::EpResult<ep::WorkspaceRequirement> workspace_requirement(
      std::span<const ep::TensorView>, std::span<const ep::InputDescriptor>) const override {
    return script.workspace;
  }
  ep::EpResult<std::optional<std::vector<ep::ViewOutput>>> try_view_output(
      std::span<const ep::TensorView> in, std::span<const std::vector<uint64_t>> shapes, size_t) const override {
    if (!script.view) return std::optional<std::vector<ep::ViewOutput>>();
    std::vector<int64_t> strides = script.view_strides;
    if (strides.empty()) {
      strides.assign(shapes[0].size(), 1);
      for (size_t a = shapes[0].size(); a-- > 1;) strides[a - 1] = strides[a] * static_cast<int64_t>(shapes[0][a]);
    }
    return std::optional<std::vector<ep::ViewOutput>>(
        std::vector<ep::ViewOutput>{{0, shapes[0], strides, in[0].byte_offset + script.view_skip}});
  }
  bool may_reuse_input(uint64_t) const override { return script.reuse; }
  bool accepts_strided_input(uint64_t) const override { return script.strided_ok; }

  const Script& script;  // the provider's, so a test can change it between runs
  Calls* calls;
};

class ScriptProvider final : public ep::ExecutionProvider {
 public:
  std::string_view name() const override { return "script_ep"; }
  ep::DeviceId device() const override { return {ir::DeviceType::cpu(), 0}; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const DataType>, std::span<const ir::TensorLayout>) const override {
    return ep::KernelClaim{};
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node& node, std::span<const std::vector<uint64_t>>,
                                                          uint64_t) const override {
    return std::unique_ptr<ep::Kernel>(new ScriptKernel(&scripts.at(node.op_type), &calls));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    ++allocations;
    void* p = std::aligned_alloc(align, ((size + align - 1) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override {
    ++deallocations;
    return support::ok;
  }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override { return support::ok; }

  std::map<std::string, Script> scripts;
  std::shared_ptr<testing::FreeReleaser> releaser = std::make_shared<testing::FreeReleaser>();
  mutable Calls calls;
  mutable int allocations = 0;
  mutable int deallocations = 0;
};

struct Fixture {
  Executor ex;
  ScriptProvider* provider = nullptr;
  ResolvedShapes resolved;
  std::vector<ValueId> values;  // values[0] is the graph input X
};

ir::Dim fixed(uint64_t d) { return ir::Dim::fixed(d); }

// X -> op[0] -> v1 -> op[1] -> v2 ...; the last value is the graph output.
// `shapes[i]` is the shape of values[i]; X holds 0, 1, 2, ...
Fixture chain(std::vector<std::string> ops, std::vector<std::vector<uint64_t>> shapes,
              std::map<std::string, Script> scripts) {
  Fixture f;
  auto provider = std::make_shared<ScriptProvider>();
  provider->scripts = std::move(scripts);
  f.provider = provider.get();
  ir::Graph& g = f.ex.plan.graph;
  g.opset_imports[""] = 17;
  auto add = [&](size_t i) {
    std::vector<ir::Dim> dims;
    for (uint64_t d : shapes[i]) dims.push_back(fixed(d));
    ValueId v = g.add_value(DataType::Float32, dims);
    g.value_mut(v).name = i == 0 ? std::string("X") : "v" + std::to_string(i);
    f.values.push_back(v);
    return v;
  };
  g.add_input(add(0));
  for (size_t i = 0; i < ops.size(); ++i) {
    ir::Node n;
    n.op_type = ops[i];
    n.name = ops[i] + "_node";
    n.inputs = {f.values[i]};
    n.outputs = {add(i + 1)};
    g.add_node(std::move(n));
  }
  g.add_output(f.values.back());
  f.ex.identity.provider = provider;
  f.ex.buffers.weights = std::make_shared<loader::WeightStore>();
  auto order = g.topological_order();
  EXPECT_TRUE(order);
  derive_execution_plan(f.ex.plan, *f.ex.identity.provider, *order);
  f.resolved = resolve_value_shapes(f.ex.plan, {}).value();
  ValueId x = f.values[0];
  EXPECT_TRUE(ensure_value_buffer(f.ex.buffers.values, *f.ex.identity.provider, x, DataType::Float32, f.resolved.at(x)));
  auto* data = reinterpret_cast<float*>(f.ex.buffers.values.buffers.at(x).data());
  for (uint64_t i = 0; i < f.ex.buffers.values.buffers.at(x).len() / 4; ++i) data[i] = static_cast<float>(i);
  return f;
}

std::vector<float> read(Fixture& f, ValueId v) {
  auto bytes = materialize_value(f.ex.buffers.values, *f.ex.identity.provider, f.ex.plan.graph, v, f.resolved.at(v), DataType::Float32);
  EXPECT_TRUE(bytes) << bytes.error().display();
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

TEST(KernelStep, ViewOutputsChainToTheirStorage) {
  // Two views that each skip one element, then a kernel that computes.
  Script skip{.view = true, .view_skip = 4};
  Fixture f = chain({"Skip", "Skip", "Copy"}, {{6}, {5}, {4}, {4}}, {{"Skip", skip}, {"Copy", Script{}}});
  ValueId x = f.values[0], first = f.values[1], second = f.values[2], y = f.values[3];
  int allocations = f.provider->allocations;
  ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved));
  ASSERT_TRUE(execute_kernel_step(f.ex, 1, f.resolved));
  EXPECT_EQ(f.provider->calls.executed, 0);  // views compute nothing
  EXPECT_EQ(f.provider->allocations, allocations);
  // A view of a view names the first view's source, at the offset the
  // kernel computed from the record it was shown (which already carried
  // the first view's offset).
  EXPECT_EQ(f.ex.buffers.values.views.at(first).byte_offset, 4u);
  EXPECT_EQ(f.ex.buffers.values.views.at(second).source, x);
  EXPECT_EQ(f.ex.buffers.values.views.at(second).byte_offset, 8u);
  EXPECT_TRUE(f.ex.buffers.values.view_sources.contains(x));
  EXPECT_FALSE(f.resolved.empty());
  EXPECT_EQ(read(f, second), (std::vector<float>{2, 3, 4, 5}));
  ASSERT_TRUE(execute_kernel_step(f.ex, 2, f.resolved));
  EXPECT_EQ(read(f, y), (std::vector<float>{2, 3, 4, 5}));
}

TEST(KernelStep, StridedInputIsCopiedDenseForAKernelThatCannotReadStrides) {
  Fixture f = chain({"T", "Dense"}, {{2, 3}, {3, 2}, {3, 2}},
                    {{"T", Script{.view = true, .view_strides = {1, 3}}}, {"Dense", Script{.strided_ok = false}}});
  ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved));
  for (int run = 0; run < 2; ++run) {
    auto done = execute_kernel_step(f.ex, 1, f.resolved);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(read(f, f.values[2]), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  }
}

TEST(KernelStep, RepeatedStepReadsItsInputWhereItNowLives) {
  // The reading step's input dims stay [3, 2] while its input changes from a
  // transposed view, to a view read in order, to a buffer of its own: each
  // run must read the input as it is then, not as the step last saw it.
  Fixture f = chain({"T", "Copy"}, {{2, 3}, {3, 2}, {3, 2}},
                    {{"T", Script{.view = true, .view_strides = {1, 3}}}, {"Copy", Script{}}});
  struct Stage {
    const char* what;
    bool view;
    std::vector<int64_t> strides;
    std::vector<float> want;
  };
  const Stage stages[] = {
      {"transposed view", true, {1, 3}, {0, 3, 1, 4, 2, 5}},
      {"view in order", true, {}, {0, 1, 2, 3, 4, 5}},
      {"transposed again", true, {1, 3}, {0, 3, 1, 4, 2, 5}},
      {"own buffer", false, {}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Stage& s : stages) {
    Script& t = f.provider->scripts.at("T");
    t.view = s.view;
    t.view_strides = s.strides;
    ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved)) << s.what;
    auto done = execute_kernel_step(f.ex, 1, f.resolved);
    ASSERT_TRUE(done) << s.what << ": " << done.error().display();
    EXPECT_EQ(read(f, f.values[2]), s.want) << s.what;
  }
  EXPECT_EQ(f.ex.plan.kernel_cache.size(), 2u);  // one kernel per step throughout
}

TEST(KernelStep, OutputStorage) {
  struct Case {
    const char* what;
    bool in_place;
    bool reuse;
    int new_allocations;  // for the second step
    bool donated;
  };
  const Case cases[] = {
      {"last use of an activation is donated", true, true, 0, true},
      {"in place switched off", false, true, 1, false},
      {"kernel that cannot reuse", true, false, 1, false},
  };
  for (const Case& c : cases) {
    Fixture f = chain({"A", "B"}, {{4}, {4}, {4}}, {{"A", Script{.reuse = true}}, {"B", Script{.reuse = c.reuse}}});
    f.ex.switches.compute_in_place = c.in_place;
    // The graph input X is never donated, though it is read for the last time.
    ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved)) << c.what;
    EXPECT_TRUE(f.ex.buffers.values.buffers.contains(f.values[0])) << c.what;
    const std::byte* a_storage = f.ex.buffers.values.buffers.at(f.values[1]).data();
    int allocations = f.provider->allocations;
    ASSERT_TRUE(execute_kernel_step(f.ex, 1, f.resolved)) << c.what;
    EXPECT_EQ(f.provider->allocations, allocations + c.new_allocations) << c.what;
    EXPECT_EQ(f.ex.buffers.values.buffers.at(f.values[2]).data() == a_storage, c.donated) << c.what;
    EXPECT_EQ(f.ex.buffers.values.buffers.contains(f.values[1]), !c.donated) << c.what;
    EXPECT_EQ(f.ex.buffers.values.buffers.size(), f.ex.buffers.values.shapes.size()) << c.what;
    EXPECT_EQ(read(f, f.values[2]), (std::vector<float>{0, 1, 2, 3})) << c.what;
  }
}

TEST(KernelStep, RepeatedStepReusesItsKernelAndOutputBuffer) {
  Fixture f = chain({"A"}, {{2, 2}, {2, 2}}, {{"A", Script{}}});
  ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved));
  int allocations = f.provider->allocations;
  ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved));
  EXPECT_EQ(f.provider->allocations, allocations);
  EXPECT_EQ(f.ex.plan.kernel_cache.size(), 1u);
  // A new byte size replaces the buffer through the provider.
  f.resolved[f.values[1]] = {3, 2};
  f.resolved[f.values[0]] = {3, 2};
  ASSERT_TRUE(ensure_value_buffer(f.ex.buffers.values, *f.ex.identity.provider, f.values[0], DataType::Float32, f.resolved[f.values[0]]));
  int deallocations = f.provider->deallocations;
  ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved));
  EXPECT_EQ(f.provider->deallocations, deallocations + 1);
  EXPECT_EQ(f.ex.buffers.values.buffers.at(f.values[1]).len(), 24u);
  EXPECT_EQ(f.ex.plan.kernel_cache.size(), 2u);
}

TEST(KernelStep, FailingKernelGivesItsOutputBuffersBack) {
  Fixture f = chain({"A"}, {{2, 3}, {2, 3}}, {{"A", Script{.fail = true}}});
  int deallocations = f.provider->deallocations;
  auto done = execute_kernel_step(f.ex, 0, f.resolved);
  ASSERT_FALSE(done);
  // A kernel refusing its inputs is the model's or the feed's fault, told
  // with the node that refused.
  EXPECT_NE(done.error().get_if<SessionError::KernelRefused>(), nullptr);
  EXPECT_EQ(done.error().display(),
            "node 0 (A_node, op 'ai.onnx::A', inputs [\"X\"] [Float32] [[2, 3]], "
            "outputs [\"v1\"] [Float32] [[2, 3]]) failed: kernel execution failed: refused");
  EXPECT_EQ(f.provider->deallocations, deallocations + 1);
  EXPECT_FALSE(f.ex.buffers.values.buffers.contains(f.values[1]));
  // The two tables keep the same keys, so the next sizing allocates again.
  EXPECT_FALSE(f.ex.buffers.values.shapes.contains(f.values[1]));
  EXPECT_EQ(f.ex.buffers.values.buffers.size(), f.ex.buffers.values.shapes.size());
}

TEST(KernelStep, Workspace) {
  alignas(64) static std::byte lent[256];
  struct Case {
    const char* what;
    std::optional<LentWorkspace> lent;
    ep::WorkspaceRequirement need;
    const char* error;  // nullptr: runs
    bool gets_workspace;
  };
  const Case cases[] = {
      {"no bytes, no workspace", std::nullopt, {.bytes = 0, .alignment = 64}, nullptr, false},
      {"own record", std::nullopt, {.bytes = 100, .alignment = 64}, nullptr, true},
      {"lent and large enough", LentWorkspace{lent, 256}, {.bytes = 200, .alignment = 64}, nullptr, true},
      {"lent but too small", LentWorkspace{lent, 128}, {.bytes = 200, .alignment = 1},
       "kernel execution failed: node 0 (op 'ai.onnx::A') workspace invariant mismatch: "
       "execute requires 200 bytes, enclosing preparation supplied 128 bytes",
       false},
      {"lent but misaligned", LentWorkspace{lent + 8, 200}, {.bytes = 64, .alignment = 64},
       "kernel execution failed: node 0 (op 'ai.onnx::A') workspace invariant mismatch: "
       "execute requires 64 bytes aligned to 64, enclosing preparation supplied 200 bytes aligned to 8",
       false},
  };
  for (const Case& c : cases) {
    Fixture f = chain({"A"}, {{2}, {2}}, {{"A", Script{.workspace = c.need}}});
    f.ex.buffers.enclosing_preparation = c.lent;
    f.ex.buffers.lent_workspace = c.lent.has_value();
    auto done = execute_kernel_step(f.ex, 0, f.resolved);
    if (c.error != nullptr) {
      ASSERT_FALSE(done) << c.what;
      EXPECT_EQ(done.error().display(), c.error) << c.what;
      EXPECT_EQ(f.provider->calls.executed, 0) << c.what;
      continue;
    }
    ASSERT_TRUE(done) << c.what << ": " << done.error().display();
    EXPECT_EQ(f.provider->calls.workspace.has_value(), c.gets_workspace) << c.what;
    if (c.lent) {
      EXPECT_EQ(f.provider->calls.workspace->data, c.lent->data) << c.what;
    }
  }
}

TEST(KernelStep, StepWorkspaceGrowsAndIsReused) {
  Fixture f = chain({"A"}, {{2}, {2}}, {{"A", Script{.workspace = {.bytes = 100, .alignment = 64}}}});
  auto& script = f.provider->scripts["A"];
  ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved));
  int allocations = f.provider->allocations;
  const std::byte* first = f.ex.buffers.step_workspace.allocation->buffer.data();
  // The same kernel asks for less, then for more.
  for (auto [bytes, grows] : {std::pair<uint64_t, bool>{64, false}, {4096, true}}) {
    script.workspace.bytes = bytes;
    ASSERT_TRUE(execute_kernel_step(f.ex, 0, f.resolved));
    EXPECT_EQ(f.provider->allocations, allocations + (grows ? 1 : 0)) << bytes;
    EXPECT_EQ(f.ex.buffers.step_workspace.allocation->buffer.data() == first, !grows) << bytes;
    EXPECT_GE(f.ex.buffers.step_workspace.allocation->buffer.len(), bytes);
  }
  EXPECT_FALSE(f.ex.buffers.session_workspace.allocation.has_value());
}

TEST(KernelStep, IncompatibleBroadcastFailsBeforeAnyBufferIsTouched) {
  Fixture f = chain({"Add"}, {{2, 3}, {2, 3}}, {{"Add", Script{}}});
  f.ex.plan.steps[0].inputs.push_back(f.values[0]);
  f.ex.plan.steps[0].input_types.push_back(DataType::Float32);
  f.ex.plan.graph.node_mut(f.ex.plan.steps[0].node).inputs.push_back(f.values[0]);
  f.resolved.erase(f.values[1]);
  ValueId other = f.ex.plan.graph.add_value(DataType::Float32, {fixed(4)});
  f.ex.plan.steps[0].inputs[1] = other;
  f.resolved[other] = {4};
  int allocations = f.provider->allocations;
  auto done = execute_kernel_step(f.ex, 0, f.resolved);
  ASSERT_FALSE(done);
  ASSERT_NE(done.error().get_if<SessionError::RuntimeBroadcastIncompatible>(), nullptr) << done.error().display();
  EXPECT_EQ(f.provider->allocations, allocations);
  EXPECT_FALSE(f.resolved.contains(f.values[1]));
}

TEST(KernelStep, OutputShapesTheRunCannotSettle) {
  struct Case {
    const char* op;
    size_t extra_outputs;  // beyond the first
    const char* error;     // {} is the unnamed second output's id
    std::vector<uint64_t> int_input{};  // dims of an Int64 second input, when there is one
  };
  const Case cases[] = {
      // No handler knows the operator: its output is named with the op, and
      // what left it open is said.
      {"NoSuchOp", 0,
       "no inferred shape for value v1 produced by op NoSuchOp: its attributes and the dims of its inputs do not "
       "determine it"},
      // The first output still without dims is the one named.
      {"NoSuchOp", 1,
       "no inferred shape for value v1 produced by op NoSuchOp: its attributes and the dims of its inputs do not "
       "determine it"},
      // An integer input too long to read on the host is named.
      {"Reshape", 0,
       "no inferred shape for value v1 produced by op Reshape: it depends on the contents of input 1 (shape Int64 "
       "[2000]), which the run reads on the host only for Int32, Int64 and Bool inputs of at most 1024 elements",
       {2000}},
      // An elementwise node has exactly one output shape to give.
      {"Add", 1, "op Add produced 1 data-dependent output shape(s) but has 2 output(s)"},
  };
  for (const Case& c : cases) {
    Fixture f = chain({c.op}, {{2, 3}, {2, 3}}, {{c.op, Script{}}});
    PlanStep& step = f.ex.plan.steps[0];
    ir::Node& node = f.ex.plan.graph.node_mut(step.node);
    if (std::string_view(c.op) == "Add") {
      node.inputs.push_back(f.values[0]);
      step.inputs.push_back(f.values[0]);
      step.input_types.push_back(DataType::Float32);
    }
    if (!c.int_input.empty()) {
      ValueId shape = f.ex.plan.graph.add_value(DataType::Int64, {fixed(c.int_input[0])});
      f.ex.plan.graph.value_mut(shape).name = "shape";
      node.inputs.push_back(shape);
      step.inputs.push_back(shape);
      step.input_types.push_back(DataType::Int64);
      f.resolved[shape] = c.int_input;
      ASSERT_TRUE(ensure_value_buffer(f.ex.buffers.values, *f.ex.identity.provider, shape, DataType::Int64,
                                      c.int_input));
    }
    for (size_t k = 0; k < c.extra_outputs; ++k) {
      ValueId extra = f.ex.plan.graph.add_value(DataType::Float32, {fixed(2), fixed(3)});
      node.outputs.push_back(extra);
      step.outputs.push_back(extra);
      step.output_types.push_back(DataType::Float32);
    }
    f.resolved.erase(f.values[1]);
    int allocations = f.provider->allocations;
    auto done = execute_kernel_step(f.ex, 0, f.resolved);
    ASSERT_FALSE(done) << c.op;
    EXPECT_EQ(done.error().display(), c.error);
    EXPECT_EQ(f.provider->allocations, allocations) << c.op;
    EXPECT_EQ(f.provider->calls.executed, 0) << c.op;
  }
}

TEST(StepDispatch, Routing) {
  struct Case {
    const char* op;
    const char* domain;
    const char* error;  // how the error begins; nullptr: ran as a kernel
  };
  const Case cases[] = {
      // Control-flow nodes reach their drivers, which find no body.
      {"If", "", "control-flow op If: missing required 'then_branch' subgraph"},
      {"Loop", "", "input Loop M: dtype mismatch (expected Int64, got Float32)"},
      {"Scan", "", "control-flow op Scan: required attribute 'num_scan_inputs' is missing or not an INT"},
      // Sequence operators reach their own bodies, which find no sequence.
      {"SequenceAt", "", "Sequence op SequenceAt: input value#"},
      {"ConcatFromSequence", "", "Sequence op ConcatFromSequence: requires the mandatory 'axis' attribute"},
      {"If", "com.example", nullptr},
      {"SequenceAt", "com.example", nullptr},
      {"Iff", "", nullptr},
  };
  for (const Case& c : cases) {
    Fixture f = chain({c.op}, {{2}, {2}}, {{c.op, Script{}}});
    f.ex.plan.graph.node_mut(f.ex.plan.steps[0].node).domain = c.domain;
    f.ex.plan.graph.opset_imports[c.domain] = 1;
    auto done = dispatch_step(f.ex, 0, f.resolved);
    if (c.error == nullptr) {
      EXPECT_TRUE(done) << c.op << "/" << c.domain << ": " << done.error().display();
      EXPECT_EQ(f.provider->calls.executed, 1) << c.op << "/" << c.domain;
    } else {
      ASSERT_FALSE(done) << c.op;
      EXPECT_TRUE(done.error().display().starts_with(c.error)) << done.error().display();
      EXPECT_EQ(f.provider->calls.executed, 0) << c.op;
    }
  }
}

TEST(ActivationReport, SummarisesThePlanAtTheRunsShapes) {
  // X -> v1 -> v2 (a view of v1) -> v3 -> v4; v4 is the output.
  Fixture f = chain({"A", "View", "B", "C"}, {{4}, {4}, {4}, {4}, {4}},
                    {{"A", Script{}}, {"View", Script{.view = true}}, {"B", Script{}}, {"C", Script{}}});
  for (size_t i = 0; i < f.ex.plan.steps.size(); ++i) ASSERT_TRUE(dispatch_step(f.ex, i, f.resolved));

  run_activation_memory_plan(f.ex.plan, f.ex.buffers.values, f.ex.run, false, f.resolved);
  EXPECT_FALSE(f.ex.run.activation_plan.has_value());  // switched off: nothing measured

  run_activation_memory_plan(f.ex.plan, f.ex.buffers.values, f.ex.run, true, f.resolved);
  ASSERT_TRUE(f.ex.run.activation_plan.has_value());
  // v1 (read through its view by step 2), v3 and v4 are tracked, 16 bytes
  // each; v4 reuses v1's slot once step 2 has read the view.
  ActivationPlanSummary want{.complete = true, .peak_bytes = 32, .naive_bytes = 48, .savings_ratio = 1.0 - 32.0 / 48.0,
                             .num_slots = 2, .assignments = 3, .view_edges = 1, .unknown_sizes = 0};
  EXPECT_EQ(*f.ex.run.activation_plan, want);

  // A value with no size at this run's shapes cancels the plan, and the
  // summary says how many were unknown.
  ValueId v3 = f.values[3];
  f.resolved.erase(v3);
  f.ex.buffers.values.shapes.erase(v3);
  f.ex.buffers.values.buffers.erase(v3);
  run_activation_memory_plan(f.ex.plan, f.ex.buffers.values, f.ex.run, true, f.resolved);
  ActivationPlanSummary incomplete{.view_edges = 1, .unknown_sizes = 1};
  EXPECT_EQ(*f.ex.run.activation_plan, incomplete);
}

TEST(KernelStep, ExternalOutputBindings) {
  struct Case {
    const char* what;
    std::vector<uint64_t> dims;  // of the binding
    uint64_t capacity;           // bytes
    bool capacity_dims;
    DataType dtype;
    const char* error;  // none: the kernel writes into the caller's memory
  };
  const Case cases[] = {
      {"exact dims", {2, 3}, 24, false, DataType::Float32, nullptr},
      {"capacity binding larger on an axis", {2, 5}, 40, true, DataType::Float32, nullptr},
      {"capacity binding smaller on an axis", {2, 2}, 40, true, DataType::Float32,
       "internal executor error: external output 'v1' has Float32 [2, 2] (40 bytes), kernel requires Float32 "
       "[2, 3] (24 bytes)"},
      {"capacity binding of another rank", {6}, 40, true, DataType::Float32,
       "internal executor error: external output 'v1' has Float32 [6] (40 bytes), kernel requires Float32 [2, 3] "
       "(24 bytes)"},
      {"too few bytes for the dims", {2, 3}, 20, false, DataType::Float32,
       "internal executor error: external output 'v1' has Float32 [2, 3] (20 bytes), kernel requires Float32 "
       "[2, 3] (24 bytes)"},
      {"other element type", {2, 3}, 24, false, DataType::Int32,
       "internal executor error: external output 'v1' has Int32 [2, 3] (24 bytes), kernel requires Float32 "
       "[2, 3] (24 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The kernel of v1 would answer with a view; a bound output must be
    // computed into the caller's memory instead. v2 then reads v1 there.
    Script view;
    view.view = true;
    Fixture f = chain({"V", "B"}, {{2, 3}, {2, 3}, {2, 3}}, {{"V", view}, {"B", Script{}}});
    std::vector<float> memory(16, -1.0f);
    RunBindings bindings;
    bindings.outputs[f.values[1]] = ExternalBinding{memory.data(), c.capacity, c.dims, std::nullopt, c.dtype,
                                                    {ir::DeviceType::cpu(), 0}, c.capacity_dims};
    int allocations = f.provider->allocations;
    auto done = dispatch_step(f.ex, 0, f.resolved, bindings);
    if (c.error != nullptr) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().display(), c.error);
      EXPECT_EQ(memory[0], -1.0f);  // nothing written
      continue;
    }
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(f.provider->calls.executed, 1);
    EXPECT_EQ(f.provider->allocations, allocations);
    EXPECT_FALSE(f.ex.buffers.values.buffers.contains(f.values[1]));
    EXPECT_FALSE(f.ex.buffers.values.views.contains(f.values[1]));
    EXPECT_EQ(std::vector<float>(memory.begin(), memory.begin() + 7), (std::vector<float>{0, 1, 2, 3, 4, 5, -1}));
    ASSERT_TRUE(dispatch_step(f.ex, 1, f.resolved, bindings));
    EXPECT_EQ(read(f, f.values[2]), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  }
}

TEST(KernelStep, BoundValuesAreNeverDonated) {
  Script reuse;
  reuse.reuse = true;
  Fixture f = chain({"A", "B"}, {{4}, {4}, {4}}, {{"A", Script{}}, {"B", reuse}});
  f.ex.switches.compute_in_place = true;
  std::vector<float> memory(4);
  RunBindings bindings;
  bindings.outputs[f.values[1]] =
      ExternalBinding{memory.data(), 16, {4}, std::nullopt, DataType::Float32, {ir::DeviceType::cpu(), 0}, false};
  ASSERT_TRUE(dispatch_step(f.ex, 0, f.resolved, bindings));
  int allocations = f.provider->allocations;
  ASSERT_TRUE(dispatch_step(f.ex, 1, f.resolved, bindings));
  EXPECT_EQ(f.provider->allocations, allocations + 1);  // its own buffer, not the caller's memory
  EXPECT_EQ(read(f, f.values[2]), (std::vector<float>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace dovra::session
