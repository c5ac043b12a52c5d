// The checks that fail a build before anything runs: If branches that
// disagree with each other or with their node, and statically shaped nodes
// the provider will not compile.
#include "dovra-session/executor/build/build_checks.hpp"

#include <gtest/gtest.h>

#include "dovra-session/counting_provider.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using ir::Dim;
using ir::ValueId;

// A branch with one output per entry; Undefined marks an output whose type
// the model leaves undeclared.
ir::Graph branch(std::vector<DataType> outputs) {
  ir::Graph g;
  for (DataType t : outputs) {
    ValueId v = g.add_value(t == DataType::Undefined ? DataType::Float32 : t, {Dim::fixed(1)});
    if (t == DataType::Undefined) g.mark_dtype_unknown(v);
    g.add_output(v);
  }
  return g;
}

// Adds an If node with `outputs` outputs and the given branches to `g`.
ir::NodeId add_if(ir::Graph& g, size_t outputs, std::optional<ir::Graph> then_g, std::optional<ir::Graph> else_g,
                  std::string domain = "") {
  ValueId cond = g.add_value(DataType::Bool, {});
  g.add_input(cond);
  ir::Node n;
  n.op_type = "If";
  n.domain = std::move(domain);
  n.inputs = {cond};
  for (size_t i = 0; i < outputs; ++i) n.outputs.push_back(g.add_value(DataType::Float32, {Dim::fixed(1)}));
  ir::NodeId id = g.add_node(std::move(n));
  if (then_g) g.subgraphs.emplace(ir::SubgraphKey{id, "then_branch"}, std::move(*then_g));
  if (else_g) g.subgraphs.emplace(ir::SubgraphKey{id, "else_branch"}, std::move(*else_g));
  return id;
}

TEST(BuildChecks, IfBranches) {
  using T = DataType;
  struct Case {
    const char* what;
    size_t node_outputs;
    std::optional<std::vector<T>> then_out, else_out;
    const char* error;  // nullptr: passes
    std::string domain = "";
  };
  const Case cases[] = {
      {"agreeing branches", 2, std::vector<T>{T::Float32, T::Int64}, std::vector<T>{T::Float32, T::Int64}, nullptr},
      {"2 and 3 outputs", 2, std::vector<T>{T::Float32, T::Float32},
       std::vector<T>{T::Float32, T::Float32, T::Float32},
       "control-flow op If: branches declare different output counts: then_branch has 2, else_branch has 3"},
      {"node with fewer outputs", 1, std::vector<T>{T::Float32, T::Float32}, std::vector<T>{T::Float32, T::Float32},
       "control-flow op If: node declares 1 output(s), but each branch declares 2"},
      {"types differ at 1 and 2", 3, std::vector<T>{T::Int64, T::Float32, T::Int8},
       std::vector<T>{T::Int64, T::Float16, T::Uint8},
       "control-flow op If: branches declare different dtypes for output 1: then_branch is Float32, else_branch is "
       "Float16"},
      {"an undeclared type passes", 2, std::vector<T>{T::Int64, T::Float32}, std::vector<T>{T::Int64, T::Undefined},
       nullptr},
      {"a missing branch is left to the loader", 1, std::vector<T>{T::Float32, T::Float32}, std::nullopt, nullptr},
      {"the default domain spelled out", 1, std::vector<T>{T::Float32}, std::vector<T>{T::Int32},
       "control-flow op If: branches declare different dtypes for output 0: then_branch is Float32, else_branch is "
       "Int32",
       "ai.onnx"},
      {"another domain's If is an ordinary node", 1, std::vector<T>{T::Float32}, std::vector<T>{T::Int32}, nullptr,
       "com.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto make = [&](const std::optional<std::vector<T>>& outs) -> std::optional<ir::Graph> {
      if (!outs) return std::nullopt;
      return branch(*outs);
    };
    // Directly, and once more as the body of a Loop: the text is the same.
    for (bool nested : {false, true}) {
      ir::Graph g;
      if (!nested) {
        add_if(g, c.node_outputs, make(c.then_out), make(c.else_out), c.domain);
      } else {
        ir::Graph body;
        add_if(body, c.node_outputs, make(c.then_out), make(c.else_out), c.domain);
        ir::Node loop;
        loop.op_type = "Loop";
        loop.outputs = {g.add_value(DataType::Float32, {})};
        ir::NodeId id = g.add_node(std::move(loop));
        g.subgraphs.emplace(ir::SubgraphKey{id, "body"}, std::move(body));
      }
      auto checked = check_if_branches(g);
      if (c.error == nullptr) {
        EXPECT_TRUE(checked) << nested << ": " << checked.error().display();
        continue;
      }
      ASSERT_FALSE(checked) << nested;
      EXPECT_EQ(checked.error().display(), c.error) << nested;
      const auto* cf = checked.error().get_if<SessionError::ControlFlow>();
      ASSERT_NE(cf, nullptr);
      EXPECT_EQ(cf->op, "If");
    }
  }
}

// The counting provider, on a device kind of the test's choosing.
class CudaCountingProvider final : public ep::ExecutionProvider {
 public:
  std::string_view name() const override { return "cuda_counting_ep"; }
  ep::DeviceId device() const override { return {{ir::DeviceType::Kind::Cuda, 0}, 0}; }
  ep::EpResult<void> initialize(const ep::ProviderOptions&) override { return support::ok; }
  ep::EpResult<void> shutdown() override { return support::ok; }
  ep::CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<Dim>>,
                                    std::span<const DataType>, std::span<const ir::TensorLayout>) const override {
    ++claims;
    return support::err(std::string("declines everything"));
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node&, std::span<const std::vector<uint64_t>>,
                                                          uint64_t) const override {
    return support::err(ep::EpError::kernel_failed("none"));
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t, uint64_t) const override {
    return support::err(ep::EpError::kernel_failed("none"));
  }
  ep::EpResult<void> deallocate(ep::DeviceBuffer) const override { return support::ok; }
  ep::EpResult<void> copy(const ep::DeviceBuffer&, ep::DeviceBuffer&, uint64_t) const override { return support::ok; }
  mutable int claims = 0;
};

TEST(BuildChecks, StaticCompilability) {
  struct Case {
    const char* what;
    std::string op, domain;
    bool symbolic_input;
    bool no_inputs = false;
    bool asked;  // the provider is asked (and declines)
  };
  const Case cases[] = {
      {"static input", "Relu", "", false, false, true},
      {"node without inputs", "Constant", "", false, true, true},
      {"symbolic input is left to the run", "Relu", "", true, false, false},
      {"If", "If", "", false, false, false},
      {"Loop", "Loop", "", false, false, false},
      {"Scan", "Scan", "", false, false, false},
      {"sequence operator", "SequenceAt", "", false, false, false},
      {"EPContext", "EPContext", "com.microsoft", false, false, false},
      {"a Loop of another domain is ordinary", "Loop", "com.example", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ir::Graph g;
    g.opset_imports[""] = 17;
    if (!c.domain.empty()) g.opset_imports[c.domain] = 3;
    Dim first = c.symbolic_input ? Dim::symbolic(g.new_symbol("n")) : Dim::fixed(2);
    ValueId x = g.add_value(DataType::Float32, {first, Dim::fixed(3)});
    g.add_input(x);
    ir::Node n;
    n.op_type = c.op;
    n.domain = c.domain;
    if (!c.no_inputs) n.inputs = {x};
    n.outputs = {g.add_value(DataType::Float32, {Dim::fixed(2), Dim::fixed(3)})};
    ir::NodeId id = g.add_node(std::move(n));

    testing::CountingProvider cpu;
    cpu.decline = "not here";
    auto checked = check_static_compilability(g, cpu);
    EXPECT_EQ(cpu.claims, c.asked ? 1 : 0);
    if (!c.asked) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      const auto* e = checked.error().get_if<SessionError::UnsupportedOp>();
      ASSERT_NE(e, nullptr) << checked.error().display();
      EXPECT_EQ(e->op_type, c.op);
      EXPECT_EQ(e->domain, c.domain.empty() ? "ai.onnx" : c.domain);
      EXPECT_EQ(e->node, fmt::format("<unnamed node #{}>", id.value));
      EXPECT_EQ(e->reason, "not here");
      EXPECT_EQ(e->execution_providers, "counting_ep");
      ASSERT_NE(std::get_if<ResolvedOpset::Known>(&e->opset.v), nullptr);
      EXPECT_EQ(std::get<ResolvedOpset::Known>(e->opset.v).version, c.domain.empty() ? 17u : 3u);
    }

    // A CUDA provider is never asked here.
    CudaCountingProvider cuda;
    EXPECT_TRUE(check_static_compilability(g, cuda));
    EXPECT_EQ(cuda.claims, 0);
  }
}

TEST(BuildChecks, AcceptedNodesAreAllAskedAndNamed) {
  ir::Graph g;
  g.opset_imports[""] = 17;
  ValueId x = g.add_value(DataType::Float32, {Dim::fixed(4)});
  g.add_input(x);
  ValueId prev = x;
  for (const char* name : {"first", "second", "third"}) {
    ir::Node n;
    n.op_type = "Relu";
    n.name = name;
    n.inputs = {prev};
    n.outputs = {g.add_value(DataType::Float32, {Dim::fixed(4)})};
    prev = n.outputs[0];
    g.add_node(std::move(n));
  }
  testing::CountingProvider cpu;
  EXPECT_TRUE(check_static_compilability(g, cpu));
  EXPECT_EQ(cpu.claims, 3);
  EXPECT_EQ(cpu.created, 0);  // an accepted claim makes no kernel
}

}  // namespace
}  // namespace dovra::session
