// Admission and kernel creation of the CPU provider for nodes of a real
// graph, reached through the graph-view entry the partitioner uses.
#include <gtest/gtest.h>

#include <limits>

#include "dovra-ep-cpu/cpu_provider.hpp"
#include "dovra-ep-cpu/function_factory.hpp"
#include "dovra-ir/graph_view.hpp"

namespace dovra::ep_cpu {
namespace {

using DT = ir::DataType;

// Remembers its node's opset and the hint its factory computed.
class ScaleKernel final : public ep::Kernel {
 public:
  ScaleKernel(std::optional<int64_t> opset, std::optional<uint64_t> hint) : opset(opset), hint(hint) {}
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
    return support::ok;
  }
  std::optional<uint64_t> work_estimate() const override { return hint; }
  std::optional<int64_t> opset;
  std::optional<uint64_t> hint;
};

ep::EpResult<std::unique_ptr<ep::Kernel>> create_scale(const ir::Node& node, InputShapes shapes) {
  return std::unique_ptr<ep::Kernel>(
      std::make_unique<ScaleKernel>(node.version, first_input_element_hint(shapes)));
}

// What the admission row of Scale saw last.
struct Seen {
  std::vector<std::vector<ir::Dim>> shapes;
  std::vector<DT> types;
};
Seen seen;

std::optional<std::string> admit_scale(const AdmissionInput& in) {
  seen = Seen{{in.shapes.begin(), in.shapes.end()}, {in.types.begin(), in.types.end()}};
  if (!in.types.empty() && in.types[0] == DT::Int8) return std::string("Scale: Int8 is not supported");
  return std::nullopt;
}

CpuExecutionProvider make_provider() {
  return CpuExecutionProvider({FamilyRow{"Scale", "", 7, &function_factory<create_scale>, &admit_scale}},
                              std::make_shared<memory::LargeAllocCache>(0, 0));
}

// x [3, N] -> Scale(x, <omitted>, s) -> y -> Unknown(y) -> z; q -> Scale(q) -> r.
struct Model {
  ir::Graph graph;
  ir::GraphView view;
  ir::SymbolId n;
  uint32_t scale = 0, unknown = 0, int8_scale = 0;
};

Model make_model() {
  Model m;
  ir::Graph& g = m.graph;
  m.n = g.new_symbol(std::string("N"));
  ir::ValueId x = g.add_value(DT::Float32, {ir::Dim::fixed(3), ir::Dim::symbolic(m.n)});
  ir::ValueId s = g.add_value(DT::Float32, {});
  ir::ValueId q = g.add_value(DT::Int8, {ir::Dim::fixed(2)});
  ir::ValueId y = g.add_value(DT::Float32, {ir::Dim::fixed(3), ir::Dim::symbolic(m.n)});
  ir::ValueId z = g.add_value(DT::Float32, {});
  ir::ValueId r = g.add_value(DT::Int8, {ir::Dim::fixed(2)});
  for (ir::ValueId v : {x, s, q}) g.add_input(v);
  auto add = [&](const char* op, std::vector<std::optional<ir::ValueId>> in, ir::ValueId out) {
    ir::Node node;
    node.op_type = op;
    node.inputs = std::move(in);
    node.outputs = {out};
    return g.add_node(std::move(node));
  };
  ir::NodeId scale = add("Scale", {x, std::nullopt, s}, y);
  ir::NodeId unknown = add("Unknown", {y}, z);
  ir::NodeId int8_scale = add("Scale", {q}, r);
  g.set_outputs({z, r});
  m.view = ir::GraphView::build(g).value();
  m.scale = *m.view.node_index[scale.value];
  m.unknown = *m.view.node_index[unknown.value];
  m.int8_scale = *m.view.node_index[int8_scale.value];
  return m;
}

TEST(CompileFromGraph, AdmissionSeesEveryInputSlotOfTheNode) {
  auto p = make_provider();
  Model m = make_model();
  auto claim = p.compile_kernel_for_node(m.graph, m.view, m.scale, 13);
  ASSERT_TRUE(claim.is_ok()) << claim.error();
  EXPECT_EQ(claim->outputs.size(), 1u);
  ASSERT_EQ(seen.shapes.size(), 3u);
  EXPECT_EQ(seen.shapes[0], (std::vector<ir::Dim>{ir::Dim::fixed(3), ir::Dim::symbolic(m.n)}));
  EXPECT_TRUE(seen.shapes[1].empty());
  EXPECT_TRUE(seen.shapes[2].empty());  // a scalar
  EXPECT_EQ(seen.types, (std::vector<DT>{DT::Float32, DT::Undefined, DT::Float32}));
  // The omitted input's Undefined type saturates the byte estimate.
  EXPECT_EQ(claim->estimated_input_bytes, std::numeric_limits<uint64_t>::max());
}

TEST(CompileFromGraph, RefusalsComeBackWithTheirText) {
  auto p = make_provider();
  Model m = make_model();
  EXPECT_EQ(p.compile_kernel_for_node(m.graph, m.view, m.int8_scale, 13).error(),
            "Scale: Int8 is not supported");
  EXPECT_EQ(p.compile_kernel_for_node(m.graph, m.view, m.scale, 6).error(),
            "no handler for ai.onnx::Scale at opset 6 — this EP registers Scale since opset 7 (or: "
            "add a claim+handler)");
  EXPECT_EQ(p.compile_kernel_for_node(m.graph, m.view, m.unknown, 13).error(),
            "no handler for ai.onnx::Unknown at opset 13 — add a claim+handler");
}

TEST(CompileFromGraph, AdmittedNodeGetsItsKernelFromTheRegisteredFactory) {
  auto p = make_provider();
  Model m = make_model();
  const ir::Node& node = m.view.node(m.graph, m.scale);
  const std::vector<std::vector<uint64_t>> shapes{{3, 5}, {}, {}};
  auto kernel = p.create_kernel_for_executor({}, node, shapes, 13);
  ASSERT_TRUE(kernel.is_ok()) << kernel.error().display();
  const auto* scale = kernel.value()->as_any().get<ScaleKernel>();
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(scale->opset, 13);  // the node had none: the resolved opset
  EXPECT_EQ(kernel.value()->work_estimate(), 15u);
  auto missing = p.create_kernel(m.view.node(m.graph, m.unknown), {}, 13);
  EXPECT_EQ(missing.error().display(),
            "no EP handler for ai.onnx::Unknown at opset 13 on any available device");
}

}  // namespace
}  // namespace dovra::ep_cpu
