// Models as the `onnx` package writes them, loaded from their files through
// the whole pipeline: weights of every element type (inline and external),
// TextFormat, model-local functions and control-flow subgraphs. The models
// come from tests/fixtures/pipeline/make_pipeline_models.py, run once here.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dovra-loader/load_model.hpp"
#include "fixtures/pipeline/pipeline_support.hpp"

namespace dovra::loader {
namespace {

namespace fs = std::filesystem;
namespace pipeline = dovra::testing::pipeline;

std::string hex_lines(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) {
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    out += '\n';
  }
  return out;
}

const ir::Value* value_named(const ir::Graph& g, const std::string& name) {
  const ir::Value* found = nullptr;
  g.values.for_each([&](const ir::Value& v) {
    if (v.name == name) found = &v;
  });
  return found;
}

class OnnxWrittenFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (pipeline::onnx_importable()) generated_ = new pipeline::GeneratedDir("end-to-end");
  }
  static void TearDownTestSuite() {
    delete generated_;
    generated_ = nullptr;
  }
  void SetUp() override {
    if (generated_ == nullptr) GTEST_SKIP() << "the onnx package is not importable by " << pipeline::python();
    ASSERT_EQ(generated_->failure, "");
  }
  static fs::path out() { return generated_->path; }

  static LoadedModel load(const std::string& rel) {
    auto loaded = load_model_graph_from_path((out() / rel).string());
    if (!loaded) ADD_FAILURE() << rel << ": " << loaded.error().display();
    return loaded ? std::move(*loaded) : LoadedModel{};
  }

  // What onnx infers for the model's outputs, in output order.
  static std::vector<std::pair<std::string, pipeline::TypeText>> onnx_shapes(const std::string& rel) {
    std::vector<std::pair<std::string, pipeline::TypeText>> out;
    for (const auto& row : pipeline::read_table(generated_->path / "shapes.tsv"))
      if (row.at(0) == rel) out.push_back({row.at(1), {std::stoi(row.at(2)), row.at(3)}});
    return out;
  }

  // Inference from the inputs alone agrees with onnx on every output but the
  // named gaps, which must still be untyped so that the list only shrinks.
  static void expect_outputs_like_onnx(const std::string& rel, LoadedModel& model,
                                       const std::set<std::string>& gaps = {}) {
    auto expected = onnx_shapes(rel);
    ASSERT_EQ(expected.size(), model.graph.outputs.size());
    auto report = pipeline::reinfer(model.graph);
    ASSERT_TRUE(report) << report.error().display();
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [name, oracle] = expected[i];
      pipeline::TypeText ours = pipeline::type_text(model.graph, model.graph.outputs[i]);
      if (gaps.contains(name)) {
        EXPECT_EQ(ours.elem, 0) << rel << " " << name << " is inferred now: take it off the gaps";
        continue;
      }
      EXPECT_EQ(ours.elem, 1) << rel << " " << name;  // every output here is float
      EXPECT_TRUE(pipeline::agrees_with(ours, oracle))
          << rel << " " << name << ": ours " << ours.dims << ", onnx " << oracle.dims;
    }
  }

  static inline pipeline::GeneratedDir* generated_ = nullptr;
};

TEST_F(OnnxWrittenFiles, WeightsOfEveryElementTypeLoadAsNumpyHasThem) {
  std::map<std::string, std::vector<std::vector<std::string>>> by_model;
  for (auto& row : pipeline::read_table(out() / "weights" / "manifest.tsv")) by_model[row.at(0)].push_back(row);
  ASSERT_EQ(by_model.size(), 3u);
  for (const auto& [rel, rows] : by_model) {
    SCOPED_TRACE(rel);
    LoadedModel model = load("weights/" + rel);
    const bool external = rel.starts_with("external");
    const fs::path dir = (out() / "weights" / rel).parent_path();
    ASSERT_EQ(model.graph.initializers.size(), rows.size());
    for (const auto& row : rows) {
      const std::string& name = row.at(1);
      SCOPED_TRACE(name);
      const ir::Value* v = value_named(model.graph, name);
      ASSERT_NE(v, nullptr);
      const ir::InitializerData& entry = model.graph.initializers.at(v->id);
      std::string expected = pipeline::read_file(out() / "weights" / row.at(4));
      EXPECT_EQ(ir::data_type_code(v->dtype), std::stoi(row.at(2)));
      if (row.at(4).ends_with(".strings")) {
        ASSERT_TRUE(entry.is_inline());
        EXPECT_EQ(hex_lines(entry.inline_data()->strings), expected);
        continue;
      }
      // External tensors stay windows of their files in the graph; the
      // store maps the bytes behind them.
      ASSERT_EQ(entry.external() != nullptr, external);
      if (external) {
        EXPECT_TRUE(fs::path(entry.external()->path).parent_path() == dir) << entry.external()->path;
      }
      auto bytes = model.weights->initializer_bytes(entry);
      ASSERT_TRUE(bytes);
      EXPECT_TRUE(bytes->as_string_view() == expected);
    }
  }
}

TEST_F(OnnxWrittenFiles, TextFormatLoadsLikeItsBinaryEncoding) {
  LoadedModel binary = load("textproto/model.onnx");
  LoadedModel text = load("textproto/model.textproto");
  ASSERT_EQ(binary.graph.nodes.len(), 2u);
  EXPECT_EQ(support::debug_string(text.graph), support::debug_string(binary.graph));
  expect_outputs_like_onnx("textproto/model.onnx", binary);
}

TEST_F(OnnxWrittenFiles, ModelLocalFunctionsAreInlinedAndInferred) {
  LoadedModel model = load("functions/model.onnx");
  std::vector<std::string> ops;
  model.graph.nodes.for_each([&](const ir::Node& n) {
    EXPECT_EQ(n.domain, "") << n.op_type;  // no call of a local function is left
    ops.push_back(n.op_type);
  });
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"Add", "Constant", "Mul", "Sigmoid"}));
  // Loaded as declared, then from the inputs alone.
  EXPECT_EQ(pipeline::type_text(model.graph, model.graph.outputs.at(0)), (pipeline::TypeText{1, "4,5"}));
  expect_outputs_like_onnx("functions/model.onnx", model);
}

TEST_F(OnnxWrittenFiles, IfAndLoopBodiesLoadAsSubgraphs) {
  LoadedModel model = load("control_flow/model.onnx");
  std::vector<std::string> attrs;
  for (const auto& [key, sub] : model.graph.subgraphs) {
    attrs.push_back(model.graph.node(key.first).op_type + "." + key.second);
    EXPECT_EQ(sub.nodes.len(), key.second == "body" ? 2u : 1u) << key.second;
  }
  std::sort(attrs.begin(), attrs.end());
  EXPECT_EQ(attrs, (std::vector<std::string>{"If.else_branch", "If.then_branch", "Loop.body"}));
  // Typing the outputs of If and Loop from their bodies is not built yet.
  expect_outputs_like_onnx("control_flow/model.onnx", model);
  // The bodies themselves are inferred, reading the outer x [2, 3].
  for (const auto& [key, sub] : model.graph.subgraphs)
    EXPECT_EQ(pipeline::type_text(sub, sub.outputs.back()), (pipeline::TypeText{1, "2,3"})) << key.second;
}

}  // namespace
}  // namespace dovra::loader
