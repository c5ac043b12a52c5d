// Models written by the `onnx` package, scanned, and compared with what a
// full protobuf reading of the same models finds. The models and expected
// entries are generated afresh by tests/fixtures/scan/make_scan_models.py.
#include <gtest/gtest.h>

#include "fixtures/fixture_files.hpp"
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dovra-support/mapped_file.hpp"
#include "talvo-engine/scan/onnx_scan.hpp"

namespace talvo::engine {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::vector<std::string>> read_tsv(const fs::path& p) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  return rows;
}

std::string python() {
  const char* configured = std::getenv("DOVRA_TEST_PYTHON");
  return configured != nullptr ? configured : "python3";
}

// The generator's location scheme, walked over the scan messages.
void walk(const ScanGraphProto& graph, const std::string& location, std::vector<std::vector<std::string>>& out) {
  for (const auto& e : graph.metadata_props) out.push_back({location, e.key, e.value});
  for (size_t i = 0; i < graph.node.size(); ++i) {
    const ScanNodeProto& node = graph.node[i];
    std::string node_loc = location + "/node[" + std::to_string(i) + "]:" + node.name;
    for (const auto& e : node.metadata_props) out.push_back({node_loc, e.key, e.value});
    for (size_t a = 0; a < node.attribute.size(); ++a) {
      const ScanAttributeProto& attr = node.attribute[a];
      std::string attr_loc = node_loc + "/" + std::to_string(a) + ":" + attr.name;
      if (attr.g) walk(*attr.g, attr_loc, out);
      for (size_t k = 0; k < attr.graphs.size(); ++k)
        walk(attr.graphs[k], attr_loc + "[" + std::to_string(k) + "]", out);
    }
  }
}

class OnnxWrittenScanModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system((python() + " -c 'import onnx, numpy' 2>/dev/null").c_str()) != 0) return;
    std::string tmpl = (fs::temp_directory_path() / "talvo-scan-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    out_ = new fs::path(tmpl);
    fs::path script = dovra::testing::fixtures_dir() / "scan" / "make_scan_models.py";
    std::string command = python() + " '" + script.string() + "' '" + out_->string() + "'";
    generated_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (out_ != nullptr) fs::remove_all(*out_);
    delete out_;
    out_ = nullptr;
  }
  void SetUp() override {
    if (out_ == nullptr) GTEST_SKIP() << "the onnx package is not importable by " << python();
    ASSERT_TRUE(generated_) << "the scan model generator failed";
  }

  // Mapped and decoded in place, as the engine reads binary model files.
  static ScanModelProto scan(const std::string& name) {
    auto mapped = dovra::support::MappedFile::open((*out_ / name).string());
    EXPECT_TRUE(mapped);
    if (!mapped) return {};
    auto decoded = decode_scan_model_proto((*mapped)->bytes().span());
    EXPECT_TRUE(decoded) << decoded.error().display();
    return decoded ? std::move(decoded).value() : ScanModelProto{};
  }

  static inline fs::path* out_ = nullptr;
  static inline bool generated_ = false;
};

// The model also carries metadata where the scan must not look (a local
// function's nodes, value infos, an initializer) and a 4 MiB initializer.
TEST_F(OnnxWrittenScanModels, FindEveryMetadataEntryAFullReadingFinds) {
  ScanModelProto model = scan("hints.onnx");
  std::vector<std::vector<std::string>> found;
  for (const auto& e : model.metadata_props) found.push_back({"model", e.key, e.value});
  if (model.graph) walk(*model.graph, "graph", found);
  EXPECT_EQ(found, read_tsv(*out_ / "hints.tsv"));
}

TEST_F(OnnxWrittenScanModels, ControlFlowCheckAgreesWithTheGenerator) {
  auto rows = read_tsv(*out_ / "control_flow.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(main_graph_free_of_control_flow(scan(row[0] + ".onnx")), row[1] == "1") << row[0];
  }
}

}  // namespace
}  // namespace talvo::engine
