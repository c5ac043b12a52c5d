// The load pipeline as a whole: which phases run, what their records carry,
// where a failure stops the load, and how paths and bytes are treated.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dovra-loader/load_model.hpp"
#include "dovra-tracer/phase_record.hpp"
#include "dovra-tracer/trace_sink.hpp"
#include "model_building_support.hpp"
#include "onnx-std/encode.hpp"
#include "weights_test_support.hpp"

namespace dovra::loader {
namespace {

using namespace testing;
using tracer::FieldValue;
using tracer::TraceEvent;

class RecordingWriter : public tracer::TraceWriter {
 public:
  void write(const TraceEvent& e) override { events.push_back(e); }
  bool flush() override { return true; }
  std::vector<TraceEvent> events;
};

std::string render(const FieldValue& v) {
  if (const auto* u = v.as_u64()) return std::to_string(*u);
  if (const auto* b = v.as_bool()) return *b ? "true" : "false";
  if (const auto* s = v.as_str()) return "\"" + *s + "\"";
  return "?";
}

// "name {key=value, ...}" with the fields in their recorded order. Every
// record also ends with the call site the tracer adds; it is checked here
// and left out of the text.
std::string summary(const TraceEvent& e) {
  std::vector<std::string> fields;
  if (e.args) {
    const auto& entries = e.args->entries();
    EXPECT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().first, "source") << e.name;
    for (size_t i = 0; i + 1 < entries.size(); ++i)
      fields.push_back(entries[i].first + "=" + render(entries[i].second));
  }
  EXPECT_EQ(e.category, "load");
  return fmt::format("{} {{{}}}", e.name, fmt::join(fields, ", "));
}

// A recording sink in the process-wide slot for the duration of a test.
class LoadPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = tracer::TraceSink::create();
    sink->set_writer(writer_);
    sink->set_enabled(true);
    tracer::install_global_sink(sink);
  }
  void TearDown() override { tracer::install_global_sink(nullptr); }

  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& e : writer_->events) out.push_back(summary(e));
    return out;
  }
  void clear_records() { writer_->events.clear(); }

  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
};

support::Bytes encoded(const ModelProto& m) { return support::Bytes(encode_model(m)); }

std::vector<uint8_t> floats(std::initializer_list<float> values) { return le_bytes_f32(values); }

// x[2,3] @ w[3,2] + b[2] -> z[2,2]. w is inline raw data; b lies in an
// external file at offset 8, inside a file longer than its window.
struct TwoWeightModel {
  ModelProto model;
  std::string weights_file = "weights.bin";
  std::string weights_content;

  TwoWeightModel() {
    GraphProto g = graph_of({node("MatMul", {"x", "w"}, {"y"}, "mm"), node("Add", {"y", "b"}, {"z"})},
                            {tensor_info("x", TensorProto::FLOAT, {{int64_t{2}, int64_t{3}}})},
                            {tensor_info("z", TensorProto::FLOAT, {{int64_t{2}, int64_t{2}}})});
    g.initializer.push_back(raw_tensor("w", TensorProto::FLOAT, {3, 2}, floats({1, 2, 3, 4, 5, 6})));
    g.initializer.push_back(
        external_tensor("b", TensorProto::FLOAT, {2}, {{"location", weights_file}, {"offset", "8"}, {"length", "8"}}));
    model = model_of(std::move(g));
    std::vector<uint8_t> file = floats({-1, -2, 0.5f, 0.25f, -3, -4, -5, -6});
    weights_content.assign(file.begin(), file.end());
  }
};

// ---- failures and where they stop ------------------------------------------

TEST_F(LoadPipeline, ZeroBytesFailTheModelProtoRulesAfterParsing) {
  auto result = load_model(support::Bytes(), ".");
  LoadError e = error_of(std::move(result));
  const auto* bad = as<LoadError::InvalidIrVersion>(e);
  ASSERT_NE(bad, nullptr) << e.debug();
  EXPECT_EQ(bad->ir_version, 0);
  // The failing phase still submits its record, without fields; nothing
  // after it opens one.
  EXPECT_EQ(records(), (std::vector<std::string>{"load.parse_model {bytes=0}", "load.validate_model_proto {}"}));
}

TEST_F(LoadPipeline, ModelWithoutGraphFailsInGraphBuilding) {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import = {opset("", 17)};
  m.metadata_props = {{"author", "a"}, {"license", "b"}};
  support::Bytes bytes = encoded(m);
  LoadError e = error_of(load_model(bytes, "."));
  const auto* build = as<LoadError::GraphBuild>(e);
  ASSERT_NE(build, nullptr) << e.debug();
  EXPECT_EQ(build->message, "ModelProto has no graph");
  EXPECT_EQ(records(), (std::vector<std::string>{
                           fmt::format("load.parse_model {{bytes={}}}", bytes.size()),
                           "load.validate_model_proto {graph_count=0, metadata_props=2}",
                           "load.build_graph {}",
                       }));
}

TEST_F(LoadPipeline, UndecodableBytesFailInParsing) {
  const uint8_t truncated[] = {0x08};  // a field key without its value
  LoadError e = error_of(load_model(support::Bytes::copy_of(truncated, sizeof truncated), "."));
  EXPECT_NE(as<LoadError::ProtobufParse>(e), nullptr) << e.debug();
  EXPECT_EQ(records(), (std::vector<std::string>{"load.parse_model {}"}));
}

TEST_F(LoadPipeline, GraphValidationFailureListsEveryErrorInOneList) {
  // Three cycles, which only the built graph shows: one in the main graph
  // and one in each branch of an If.
  auto cycle = [](const std::string& p) {
    return std::vector<NodeProto>{node("Relu", {p + "b"}, {p + "a"}), node("Relu", {p + "a"}, {p + "b"})};
  };
  auto branch = [&](const std::string& p) {
    return graph_of(cycle(p), {}, {tensor_info(p + "a", TensorProto::FLOAT, {{int64_t{1}}})});
  };
  NodeProto if_node = node("If", {"c"}, {"y"}, "if");
  if_node.attribute = {attr_graph("then_branch", branch("t")), attr_graph("else_branch", branch("e"))};
  std::vector<NodeProto> nodes = cycle("m");
  nodes.push_back(if_node);
  GraphProto g = graph_of(nodes, {tensor_info("c", TensorProto::BOOL, {std::vector<DimSpec>{}})},
                          {tensor_info("y", TensorProto::FLOAT, {{int64_t{1}}})});
  LoadError e = error_of(load_model(encoded(model_of(std::move(g))), "."));
  const auto* build = as<LoadError::GraphBuild>(e);
  ASSERT_NE(build, nullptr) << e.debug();
  EXPECT_EQ(build->message, "[CycleDetected, CycleDetected, CycleDetected]");
  std::vector<std::string> names;
  for (const auto& r : writer_->events) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"load.parse_model", "load.validate_model_proto", "load.build_graph",
                                             "load.external_weights", "load.validate_graph"}));
  EXPECT_EQ(records().back(), "load.validate_graph {}");
}

// ---- paths -----------------------------------------------------------------

TEST(LoadPaths, TextFormatIsChosenByTheLastExtensionIgnoringCase) {
  const std::pair<const char*, bool> cases[] = {
      {"model.textproto", true},        {"model.TextProto", true},       {"dir.onnx/model.TEXTPROTO", true},
      {"model.textproto.onnx", false},  {".textproto", false},          {"dir/.textproto", false},
      {"model.onnx", false},            {"model", false},               {"model.textprot", false},
      {"textproto", false},             {"model.textproto/", true},    {"a.textproto/model.onnx", false},
  };
  for (const auto& [path, textproto] : cases) EXPECT_EQ(is_textproto_path(path), textproto) << path;
}

TEST(LoadPaths, ModelDirectoryIsTheLexicalParent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/models/a/model.onnx", "/models/a"},
      {"model.onnx", ""},  // the current directory
      {"", "."},
      {"/", "."},
      {"//", "."},
      {"/model.onnx", "/"},
      {"a/b/", "a"},
      {"a//b", "a"},
      {"a/b/.", "a"},
      {"a/./b", "a"},
      {"./model.onnx", "."},
      {"a/..", "a"},
      {"..", ""},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(model_directory_of(path), dir) << "'" << path << "'";
}

// ---- reading model files -----------------------------------------------------

TEST_F(LoadPipeline, TextFormatWithAnInvalidByteFailsBeforeParsing) {
  ScratchDir dir;
  // Valid TextFormat but for the byte in the comment: the text parser would
  // accept it, so only the UTF-8 check can refuse it.
  std::string path = dir.write("model.textproto", "# caf\xff\nir_version: 8\n");
  LoadError e = error_of(read_model_binary(path));
  const auto* parse = as<LoadError::TextProtoParse>(e);
  ASSERT_NE(parse, nullptr) << e.debug();
  const std::string prefix = "model is not valid UTF-8: ";
  EXPECT_TRUE(parse->message.starts_with(prefix)) << parse->message;
  EXPECT_GT(parse->message.size(), prefix.size());
  EXPECT_EQ(records(), (std::vector<std::string>{"load.read_model_binary {}"}));
}

TEST_F(LoadPipeline, MissingFileIsAnIoErrorNamingThePath) {
  ScratchDir dir;
  std::string path = (dir.path() / "absent.onnx").string();
  LoadError e = error_of(read_model_binary(path));
  ASSERT_NE(as<LoadError::Io>(e), nullptr) << e.debug();
  EXPECT_TRUE(e.display().starts_with("failed to read model file " + path + ": ")) << e.display();
  EXPECT_EQ(records(), (std::vector<std::string>{"load.read_model_binary {}"}));
}

// A FIFO given as the model would block the read until a writer came.
TEST_F(LoadPipeline, ModelPathThatIsAFifoIsRefusedUnopened) {
  ScratchDir dir;
  std::string path = (dir.path() / "model.onnx").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  LoadError e = error_of(read_model_binary(path));
  ASSERT_NE(as<LoadError::Io>(e), nullptr) << e.debug();
  EXPECT_EQ(e.display(), "failed to read model file " + path + ": No such device (os error 19)");
}

TEST_F(LoadPipeline, ReadRecordsFieldsInOrderForBinaryAndTextFormatFiles) {
  ScratchDir dir;
  TwoWeightModel w;
  std::vector<uint8_t> binary = encode_model(w.model);
  std::string binary_text(binary.begin(), binary.end());
  std::string text = "ir_version: 8\nopset_import { domain: \"\" version: 17 }\n";

  struct Case {
    std::string file;
    std::string content;
    bool textproto;
  };
  const Case cases[] = {
      {"model.onnx", binary_text, false},
      // Only the last extension counts, and not a leading dot.
      {"model.textproto.onnx", binary_text, false},
      {".textproto", binary_text, false},
      {"model.TextProto", text, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    clear_records();
    std::string path = dir.write(c.file, c.content);
    auto bytes = read_model_binary(path);
    ASSERT_TRUE(bytes) << bytes.error().debug();
    std::string expected;
    if (c.textproto) {
      EXPECT_NE(bytes->as_string_view(), c.content);
      expected = fmt::format("load.read_model_binary {{bytes={}, raw_bytes={}, textproto=true, path=\"{}\"}}",
                             bytes->size(), c.content.size(), path);
    } else {
      EXPECT_EQ(bytes->as_string_view(), c.content);
      expected = fmt::format("load.read_model_binary {{bytes={}, textproto=false, path=\"{}\"}}", c.content.size(),
                             path);
    }
    EXPECT_EQ(records(), std::vector<std::string>{expected});
  }
}

// ---- a whole load ----------------------------------------------------------

TEST_F(LoadPipeline, SuccessfulLoadRecordsEveryPhaseInOrder) {
  ScratchDir dir;
  TwoWeightModel w;
  dir.write(w.weights_file, w.weights_content);
  std::vector<uint8_t> binary = encode_model(w.model);
  std::string path = dir.write("model.onnx", std::string(binary.begin(), binary.end()));

  auto loaded = load_model_graph_from_path(path);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  const std::string d = dir.str();
  // Five values (x, w, b, y, z), two nodes; initializers join the graph
  // only with the weights phase. The external window counts 8 bytes, not
  // the 32 of its file.
  EXPECT_EQ(records(),
            (std::vector<std::string>{
                fmt::format("load.read_model_binary {{bytes={}, textproto=false, path=\"{}\"}}", binary.size(), path),
                fmt::format("load.parse_model {{bytes={}}}", binary.size()),
                "load.validate_model_proto {graph_count=1, metadata_props=0}",
                "load.build_graph {nodes=2, values=5, inputs=1, outputs=1, initializers=0}",
                fmt::format("load.external_weights {{initializers=2, inline_initializers=1, inline_bytes=24, "
                            "external_initializers=1, external_bytes=8, model_dir=\"{}\"}}",
                            d),
                "load.validate_graph {nodes=2, values=5, initializers=2}",
                "load.validate_model {nodes=2}",
                "load.shape_inference {nodes=2, values=5, opset_domains=1}",
            }));

  const ir::Graph& g = loaded->graph;
  const ir::Node& add = g.node(g.value(g.outputs.at(0)).producer.value());
  const ir::ValueId b = add.inputs.at(1).value();
  const ir::ExternalInitializer* window = g.initializers.at(b).external();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->path, d + "/weights.bin");
  EXPECT_EQ(window->offset, 8u);
  EXPECT_EQ(window->length, 8u);
  auto bytes = loaded->weights->initializer_bytes(g.initializers.at(b));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->as_string_view(), w.weights_content.substr(8, 8));
  // Shape inference wrote what it found into the graph.
  EXPECT_EQ(support::debug_string(g.value(*add.inputs.at(0)).shape), "[Static(2), Static(2)]");
}

TEST_F(LoadPipeline, NoSinkGivesTheSameGraphAndRecordsNothing) {
  ScratchDir dir;
  TwoWeightModel w;
  dir.write(w.weights_file, w.weights_content);
  std::vector<uint8_t> binary = encode_model(w.model);
  std::string path = dir.write("model.onnx", std::string(binary.begin(), binary.end()));

  auto traced = load_model_graph_from_path(path);
  ASSERT_TRUE(traced) << traced.error().debug();
  clear_records();
  tracer::install_global_sink(nullptr);
  auto untraced = load_model_graph_from_path(path);
  ASSERT_TRUE(untraced) << untraced.error().debug();
  EXPECT_EQ(support::debug_string(untraced->graph), support::debug_string(traced->graph));
  EXPECT_TRUE(writer_->events.empty());
  // A failure is the same failure without a sink.
  EXPECT_EQ(error_of(load_model(support::Bytes(), ".")).debug(), "InvalidIrVersion { ir_version: 0 }");
  EXPECT_TRUE(writer_->events.empty());
}

TEST_F(LoadPipeline, InlinePayloadsKeepTheCallersBytesAlive) {
  TwoWeightModel w;
  w.model.graph->initializer.pop_back();  // inline weights only
  w.model.graph->node.pop_back();
  w.model.graph->output = {tensor_info("y", TensorProto::FLOAT, {{int64_t{2}, int64_t{2}}})};
  std::vector<uint8_t> binary = encode_model(w.model);

  // The caller's buffer reports when its last holder lets it go.
  auto released = std::make_shared<bool>(false);
  struct Buffer {
    std::vector<uint8_t> data;
    std::shared_ptr<bool> released;
    ~Buffer() { *released = true; }
  };
  std::optional<LoadedModel> loaded;
  {
    auto buffer = std::make_shared<Buffer>();
    buffer->data = binary;
    buffer->released = released;
    support::Bytes bytes = support::Bytes::borrowed(buffer, buffer->data.data(), buffer->data.size());
    buffer.reset();
    auto result = load_model(bytes, ".");
    ASSERT_TRUE(result) << result.error().debug();
    loaded.emplace(std::move(*result));
  }
  EXPECT_FALSE(*released) << "the weights are views into the model bytes";
  const ir::Graph& g = loaded->graph;
  ASSERT_EQ(g.initializers.size(), 1u);
  const auto& [id, entry] = *g.initializers.begin();
  ASSERT_TRUE(entry.is_inline());
  EXPECT_TRUE(entry.inline_data()->data.is_borrowed());
  std::vector<uint8_t> expected = floats({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(entry.inline_data()->data.as_string_view(), std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
  auto store_bytes = loaded->weights->initializer_bytes(loaded->weights->initializers().at(id));
  ASSERT_TRUE(store_bytes);
  EXPECT_EQ(store_bytes->as_string_view(), entry.inline_data()->data.as_string_view());

  // The store alone keeps them too: sessions hold it after the graph is gone.
  std::shared_ptr<const WeightStore> store = loaded->weights;
  loaded.reset();
  EXPECT_FALSE(*released);
  store.reset();
  store_bytes.reset();
  EXPECT_TRUE(*released);
}

}  // namespace
}  // namespace dovra::loader
