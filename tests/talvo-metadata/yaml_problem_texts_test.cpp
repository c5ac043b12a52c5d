// YAML syntax errors carry libyaml's problem and context texts unchanged:
// compared with what PyYAML's libyaml-backed CSafeLoader reports for the
// same malformed inputs.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fixtures/fixture_files.hpp"
#include "talvo-json/parse.hpp"
#include "talvo-metadata/yaml_document.hpp"
#include "test_schemas.hpp"

namespace talvo::metadata::testing {
namespace {

namespace fs = std::filesystem;

std::string python() {
  const char* configured = std::getenv("DOVRA_TEST_PYTHON");
  return configured != nullptr ? configured : "python3";
}

const char* const kMalformed[] = {
    "a: [1, 2\nb: 3\n",
    "key: 'unterminated\n",
    "a:\n  - 1\n - 2\n",
    "a: b: c\n",
    "{a: 1\n",
    "- a\nb: 1\n",
    "a: @x\n",
    "\tx: 1\n",
    "a: \"\\q\"\n",
    "a: 1\n  b: 2\n",
    "a: &x\n  b: !<tag 1\n",
};

// Runs the oracle over the inputs; one JSON value per input, or none when
// PyYAML is not importable.
std::vector<json::JsonValue> oracle(const std::vector<fs::path>& files) {
  std::string command = python() + " '" + (dovra::testing::fixtures_dir() / "metadata" / "yaml_problems.py").string() + "'";
  for (const fs::path& f : files) command += " '" + f.string() + "'";
  command += " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while (pipe && (n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  std::vector<json::JsonValue> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto v = json::parse_json(std::string_view(out).substr(start, end - start));
    if (v) lines.push_back(std::move(*v));
  }
  return lines;
}

TEST(YamlProblemTexts, MatchPyYamlCSafeLoader) {
  if (std::system((python() + " -c 'import yaml; yaml.CSafeLoader' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "PyYAML with libyaml is not importable by " << python();
  std::string tmpl = (fs::temp_directory_path() / "dovra-yaml-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir(tmpl);
  std::vector<fs::path> files;
  for (size_t i = 0; i < std::size(kMalformed); ++i) {
    files.push_back(dir / ("case" + std::to_string(i) + ".yaml"));
    std::ofstream(files.back()) << kMalformed[i];
  }
  const std::vector<json::JsonValue> expected = oracle(files);
  fs::remove_all(dir);
  ASSERT_EQ(expected.size(), std::size(kMalformed));
  for (size_t i = 0; i < std::size(kMalformed); ++i) {
    SCOPED_TRACE(kMalformed[i]);
    const json::JsonObject& want = expected[i].as_object();
    ASSERT_EQ(want.find("ok"), nullptr) << "the oracle loads this input";
    YamlLoader loader(kMalformed[i]);
    std::optional<YamlDocument> doc = loader.next_document();
    ASSERT_TRUE(doc && doc->error);
    const YamlError& got = *doc->error;
    ASSERT_EQ(got.kind, YamlError::Kind::Syntax);
    EXPECT_EQ(got.message, want.find("problem")->as_string());
    EXPECT_EQ(got.mark->line, want.find("problem_line")->as_number().u64());
    EXPECT_EQ(got.mark->column, want.find("problem_column")->as_number().u64());
    const json::JsonValue& context = *want.find("context");
    ASSERT_EQ(got.context.has_value(), context.is_string());
    if (context.is_string()) {
      EXPECT_EQ(*got.context, context.as_string());
      EXPECT_EQ(got.context_mark.line, want.find("context_line")->as_number().u64());
      EXPECT_EQ(got.context_mark.column, want.find("context_column")->as_number().u64());
    }
  }
}

// The rendered line of a document read: problem, position, context, position.
TEST(YamlProblemTexts, RenderedByTheDocumentRead) {
  EXPECT_EQ(yaml_outcome<Doc>("model: {extra: [1, 2\nvocab: 3\n"),
            "model.extra: did not find expected ',' or ']' at line 2 column 6, while parsing a flow sequence at line 1 "
            "column 16");
  // The scanner fails before the first key is complete: no key path.
  EXPECT_EQ(yaml_outcome<Doc>("schema_version: b: c\n"),
            "mapping values are not allowed in this context at line 1 column 18");
  EXPECT_EQ(yaml_outcome<Doc>("schema_version: '1\n"),
            "schema_version: found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at "
            "line 1 column 17");
}

}  // namespace
}  // namespace talvo::metadata::testing
