// The provider's own graph passes at executor build: they run through the
// optimizer's driver with the executor's weights, shapes are inferred again
// after them, and a failing pass fails the build.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/build/placement.hpp"
#include "dovra-session/stub_provider.hpp"

namespace dovra::session {
namespace {

namespace fs = std::filesystem;
using optimizer::ByteSourceRef;
using optimizer::PassResult;

using Rewrite = std::function<PassResult<>(const optimizer::GraphPass&, ir::Graph&, const ByteSourceRef&)>;

class RewritePass final : public optimizer::GraphPass {
 public:
  RewritePass(std::string_view name, Rewrite rewrite) : name_(name), rewrite_(std::move(rewrite)) {}
  std::string_view name() const override { return name_; }
  PassResult<> run(ir::Graph& graph, const ByteSourceRef& weights) const override {
    ++runs;
    return rewrite_(*this, graph, weights);
  }
  mutable int runs = 0;

 private:
  std::string_view name_;
  Rewrite rewrite_;
};

// A host provider that claims every node with a copying kernel and hands
// the executor build the passes it was given, counting the requests.
class PassProvider final : public testing::StubProvider {
 public:
  PassProvider() : StubProvider("pass_ep") {}
  ep::CompileOutcome compile_kernel(const ir::Node&, uint64_t, std::span<const std::vector<ir::Dim>>,
                                    std::span<const ir::DataType>,
                                    std::span<const ir::TensorLayout>) const override {
    return ep::KernelClaim{};
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create_kernel(const ir::Node&, std::span<const std::vector<uint64_t>>,
                                                          uint64_t) const override {
    return std::unique_ptr<ep::Kernel>(std::make_unique<testing::CopyKernel>());
  }
  ep::EpResult<ep::DeviceBuffer> allocate(uint64_t size, uint64_t align) const override {
    void* p = std::aligned_alloc(align, ((size + align) / align) * align);
    return ep::DeviceBuffer::from_raw_parts(p, device(), size, align, releaser);
  }
  std::vector<std::shared_ptr<optimizer::GraphPass>> graph_passes() const override {
    ++pass_requests;
    return passes;
  }

  std::vector<std::shared_ptr<optimizer::GraphPass>> passes;
  std::shared_ptr<testing::FreeReleaser> releaser = std::make_shared<testing::FreeReleaser>();
  mutable int pass_requests = 0;
};

// X[2,3] -> Relu -> A -> Relu -> B -> Relu -> Y, all float.
struct ReluChain {
  ir::Graph graph;
  ir::ValueId x, a, b, y;
  std::vector<ir::NodeId> nodes;
  ReluChain() {
    graph.opset_imports[""] = 13;
    auto value = [&](const char* name) {
      ir::ValueId v = graph.add_value(ir::DataType::Float32, {ir::Dim::fixed(2), ir::Dim::fixed(3)});
      graph.value_mut(v).name = name;
      return v;
    };
    x = value("X");
    a = value("A");
    b = value("B");
    y = value("Y");
    graph.add_input(x);
    for (auto [in, out] : {std::pair{x, a}, std::pair{a, b}, std::pair{b, y}}) {
      ir::Node relu;
      relu.op_type = "Relu";
      relu.inputs = {in};
      relu.outputs = {out};
      nodes.push_back(graph.add_node(std::move(relu)));
    }
    graph.add_output(y);
  }
};

// Replaces the first two Relus by one whose output is a new value of
// unknown type and shape, which only inference can fill in.
PassResult<> fuse_first_two(const optimizer::GraphPass&, ir::Graph& g, const ByteSourceRef&) {
  std::vector<ir::NodeId> relus = g.nodes.ids();
  ir::NodeId first = relus[0], second = relus[1], third = relus[2];
  ir::ValueId x = *g.node(first).inputs[0];
  ir::ValueId fused = g.add_value(ir::DataType::Undefined, {});
  g.mark_dtype_unknown(fused);
  g.mark_shape_unknown(fused);
  ir::Node relu;
  relu.op_type = "Relu";
  relu.inputs = {x};
  relu.outputs = {fused};
  g.add_node(std::move(relu));
  g.replace_input(third, 0, fused);
  g.remove_nodes({second, first});
  return support::ok;
}

BuildRequest request(ir::Graph graph, std::shared_ptr<PassProvider> provider,
                     std::shared_ptr<loader::WeightStore> weights = std::make_shared<loader::WeightStore>()) {
  return {std::move(graph), std::move(weights), std::move(provider)};
}

TEST(ProviderGraphPasses, FusionRunsAndShapesAreInferredAgain) {
  auto provider = std::make_shared<PassProvider>();
  auto fusion = std::make_shared<RewritePass>("CpuSiluFusion", fuse_first_two);
  provider->passes = {fusion};
  auto built = build_executor_instance(request(ReluChain().graph, provider));
  ASSERT_TRUE(built) << built.error().display();
  const Executor& ex = built.value();
  EXPECT_EQ(provider->pass_requests, 1);
  EXPECT_EQ(fusion->runs, 1);
  EXPECT_EQ(ex.plan.graph.nodes.len(), 2u);
  EXPECT_EQ(ex.plan.steps.size(), 2u);
  // The fused node's output is the one value that was added.
  const ir::Value& fused = ex.plan.graph.value(ir::ValueId(4));
  ASSERT_TRUE(fused.producer);
  EXPECT_EQ(fused.dtype, ir::DataType::Float32);
  EXPECT_EQ(fused.shape, (std::vector<ir::Dim>{ir::Dim::fixed(2), ir::Dim::fixed(3)}));
}

TEST(ProviderGraphPasses, BrokenGraphFailsTheBuildWithOptimize) {
  auto provider = std::make_shared<PassProvider>();
  // Drops the node that produces the graph output and, like the provider
  // fusions, checks the graph before it reports success.
  auto breaking = std::make_shared<RewritePass>(
      "CpuProjectionFusion", [](const optimizer::GraphPass& self, ir::Graph& g, const ByteSourceRef&) {
        g.remove_node(g.nodes.ids().back());
        return self.verify(g);
      });
  auto later = std::make_shared<RewritePass>("OpFusion", fuse_first_two);
  provider->passes = {breaking, later};
  auto built = build_executor_instance(request(ReluChain().graph, provider));
  ASSERT_FALSE(built);
  const auto* optimize = built.error().get_if<SessionError::Optimize>();
  ASSERT_NE(optimize, nullptr) << built.error().debug();
  EXPECT_NE(optimize->error.get_if<optimizer::PassError::InvariantViolated>(), nullptr);
  EXPECT_EQ(built.error().display(),
            "graph invariant violated after pass 'CpuProjectionFusion': [MissingProducer(ValueId(3))]");
  EXPECT_EQ(built.error().display(), optimize->error.display());
  EXPECT_EQ(later->runs, 0);
}

// A graph that no longer infers after the passes fails the build instead of
// going on with stale shapes.
TEST(ProviderGraphPasses, GraphThatNoLongerInfersFailsTheBuild) {
  auto provider = std::make_shared<PassProvider>();
  auto mismatch = std::make_shared<RewritePass>(
      "CpuConvBatchNormActivationFusion", [](const optimizer::GraphPass&, ir::Graph& g, const ByteSourceRef&) {
        // A one-axis permutation of the rank-2 input cannot be inferred.
        ir::ValueId out = g.add_value(ir::DataType::Undefined, {});
        g.mark_dtype_unknown(out);
        g.mark_shape_unknown(out);
        ir::Node transpose;
        transpose.op_type = "Transpose";
        transpose.inputs = {g.inputs[0]};
        transpose.outputs = {out};
        transpose.attributes["perm"] = ir::AttributeValue{std::vector<int64_t>{0}};
        g.add_node(std::move(transpose));
        return PassResult<>(support::ok);
      });
  provider->passes = {mismatch};
  auto built = build_executor_instance(request(ReluChain().graph, provider));
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().get_if<SessionError::ShapeInfer>(), nullptr) << built.error().debug();
  EXPECT_EQ(mismatch->runs, 1);
}

TEST(ProviderGraphPasses, WithoutPassesTheGraphIsUntouched) {
  auto provider = std::make_shared<PassProvider>();
  ReluChain chain;
  // A shape that inference would overwrite shows whether it ran.
  chain.graph.value_mut(chain.a).shape = {};
  chain.graph.mark_shape_unknown(chain.a);
  ir::Graph g = chain.graph;
  const std::string before = support::debug_string(g);
  auto weights = std::make_shared<const loader::WeightStore>();
  ASSERT_TRUE(apply_provider_graph_passes(g, weights, *provider));
  EXPECT_EQ(provider->pass_requests, 1);
  EXPECT_EQ(support::debug_string(g), before);
}

TEST(ProviderGraphPasses, PassesReadExternalWeightsThroughTheStore) {
  std::string tmpl = (fs::temp_directory_path() / "dovra-passes-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = fs::canonical(tmpl);
  const fs::path file = dir / "weights.bin";
  const std::vector<char> contents{0, 1, 2, 3, 4, 5, 6, 7};
  std::ofstream(file, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));

  auto store = std::make_shared<loader::WeightStore>();
  ASSERT_TRUE(store->map_file(file.string(), {"W", "weights.bin", dir.string()}));
  ReluChain chain;
  ir::ValueId w = chain.graph.add_value(ir::DataType::Uint8, {ir::Dim::fixed(4)});
  chain.graph.value_mut(w).name = "W";
  chain.graph.set_initializer(w, ir::InitializerData{ir::ExternalInitializer{file.string(), 2, 4, ir::DataType::Uint8, {4}}});

  std::vector<uint8_t> read;
  bool found = false;
  auto reader = std::make_shared<RewritePass>(
      "CpuMatMulNBitsBiasFusion", [&](const optimizer::GraphPass&, ir::Graph& g, const ByteSourceRef& weights) {
        auto bytes = optimizer::initializer_bytes_of(weights, g.initializers.at(w));
        found = bytes.has_value();
        if (bytes) read.assign(bytes->data(), bytes->data() + bytes->size());
        return PassResult<>(support::ok);
      });
  auto provider = std::make_shared<PassProvider>();
  provider->passes = {reader};
  auto built = build_executor_instance(request(std::move(chain.graph), provider, store));
  fs::remove_all(dir);
  ASSERT_TRUE(built) << built.error().display();
  ASSERT_TRUE(found);
  EXPECT_EQ(read, (std::vector<uint8_t>{2, 3, 4, 5}));
}

}  // namespace
}  // namespace dovra::session
