// Models written by the `onnx` package, compared against the bytes
// numpy_helper.to_array gives for each initializer. The models and expected
// bytes are generated afresh by tests/fixtures/weights/make_weight_models.py.
#include <gtest/gtest.h>

#include "fixtures/fixture_files.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dovra-loader/external_weights.hpp"
#include "dovra-support/mapped_file.hpp"
#include "onnx-std/decode.hpp"
#include "weights_test_support.hpp"

namespace dovra::loader {
namespace {

namespace fs = std::filesystem;

struct ManifestLine {
  std::string initializer;
  int data_type = 0;
  std::string dims;
  std::string expected;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex_lines(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) {
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    out += '\n';
  }
  return out;
}

std::string python() {
  const char* configured = std::getenv("DOVRA_TEST_PYTHON");
  return configured != nullptr ? configured : "python3";
}

// Generated once for the suite: running the generator takes seconds.
struct GeneratedModels {
  testing::ScratchDir out;
  std::map<std::string, std::vector<ManifestLine>> models;
  std::string failure;  // why generation failed, if it did

  GeneratedModels() {
    fs::path script = dovra::testing::fixtures_dir() / "weights" / "make_weight_models.py";
    std::string command = python() + " '" + script.string() + "' '" + out.str() + "'";
    if (std::system(command.c_str()) != 0) {
      failure = "generator failed: " + command;
      return;
    }
    std::istringstream manifest(read_file(out.path() / "manifest.tsv"));
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      std::string model, type;
      ManifestLine entry;
      std::getline(fields, model, '\t');
      std::getline(fields, entry.initializer, '\t');
      std::getline(fields, type, '\t');
      std::getline(fields, entry.dims, '\t');
      std::getline(fields, entry.expected, '\t');
      entry.data_type = std::stoi(type);
      models[model].push_back(entry);
    }
  }
};

class OnnxWrittenModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system((python() + " -c 'import onnx, numpy' 2>/dev/null").c_str()) == 0)
      generated_ = new GeneratedModels();
  }
  static void TearDownTestSuite() {
    delete generated_;
    generated_ = nullptr;
  }
  void SetUp() override {
    if (generated_ == nullptr) GTEST_SKIP() << "the onnx package is not importable by " << python();
    ASSERT_EQ(generated_->failure, "");
  }

  // Loads one model's weights the way the loader does and checks every
  // initializer against its expected bytes.
  void check_model(const std::string& model_rel) {
    fs::path model_path = out() / model_rel;
    // Mapped, as a caller handing over a model it does not copy would.
    auto mapped = support::MappedFile::open(model_path.string());
    ASSERT_TRUE(mapped);
    support::Bytes model_bytes = (*mapped)->bytes();
    auto model = onnx_std::decode_model(model_bytes);
    ASSERT_TRUE(model) << model.error().message();
    InitializerNames names;
    for (const auto& t : model->graph->initializer)
      names.emplace(t.name, ir::ValueId(static_cast<uint32_t>(names.size())));
    auto store = resolve_external_weights(*model, model_path.parent_path().string(), names);
    ASSERT_TRUE(store) << store.error().display();

    const auto& lines = models().at(model_rel);
    ASSERT_EQ(lines.size(), model->graph->initializer.size());
    for (const auto& line : lines) {
      SCOPED_TRACE(model_rel + " " + line.initializer);
      const ir::InitializerData& entry = store->initializers().at(names.at(line.initializer));
      std::string expected = read_file(out() / line.expected);
      if (line.expected.ends_with(".strings")) {
        ASSERT_TRUE(entry.is_inline());
        EXPECT_EQ(hex_lines(entry.inline_data()->strings), expected);
        continue;
      }
      auto bytes = store->initializer_bytes(entry);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->as_string_view(), expected);
      EXPECT_EQ(support::display_list(entry.is_inline() ? entry.inline_data()->dims : entry.external()->dims),
                "[" + fmt::format("{}", fmt::join(split_dims(line.dims), ", ")) + "]");
      // raw_data stays in the model's bytes or the mapped file; only typed
      // fields need a buffer of their own.
      bool raw = line.initializer.starts_with("raw_");
      EXPECT_EQ(bytes->is_borrowed(), raw);
      if (raw && entry.is_inline())
        EXPECT_TRUE(bytes->data() >= model_bytes.data() &&
                    bytes->data() + bytes->size() <= model_bytes.data() + model_bytes.size());
    }
  }

  static std::vector<std::string> split_dims(const std::string& dims) {
    std::vector<std::string> out;
    std::istringstream in(dims);
    std::string d;
    while (std::getline(in, d, ',')) out.push_back(d);
    return out;
  }

  static inline GeneratedModels* generated_ = nullptr;
  const fs::path& out() const { return generated_->out.path(); }
  const std::map<std::string, std::vector<ManifestLine>>& models() const { return generated_->models; }
};

TEST_F(OnnxWrittenModels, InlineRawTypedAndStringTensorsMatchNumpy) { check_model("inline/model.onnx"); }

TEST_F(OnnxWrittenModels, ExternalDataInOneFileMatchesNumpy) { check_model("external_one/model.onnx"); }

TEST_F(OnnxWrittenModels, ExternalDataInOneFilePerTensorMatchesNumpy) {
  check_model("external_many/model.onnx");
}

TEST_F(OnnxWrittenModels, CoverEveryElementTypeInEveryLayout) {
  for (const char* model : {"inline/model.onnx", "external_one/model.onnx", "external_many/model.onnx"}) {
    std::set<int> types;
    for (const auto& line : models().at(model)) types.insert(line.data_type);
    for (int t = 1; t <= 26; ++t)
      if (t != 8 || std::string(model).starts_with("inline")) EXPECT_TRUE(types.contains(t)) << model << " " << t;
  }
}

}  // namespace
}  // namespace dovra::loader
