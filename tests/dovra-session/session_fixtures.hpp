// The session tests' models: written once per test binary by
// tests/fixtures/session/make_session_models.py, with onnxruntime's answers
// about them in manifest.tsv.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/fixture_files.hpp"

namespace dovra::testing::session_fixtures {

namespace fs = std::filesystem;

struct Generated {
  fs::path dir;
  std::string failure;
  std::vector<std::vector<std::string>> manifest;

  // Manifest rows whose first two fields are `kind` and `model`.
  std::vector<std::vector<std::string>> rows(const std::string& kind, const std::string& model) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : manifest)
      if (r.size() >= 2 && r[0] == kind && r[1] == model) out.push_back(r);
    return out;
  }
  std::string model(const std::string& name) const { return (dir / (name + ".onnx")).string(); }
};

inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(text);
  while (std::getline(in, cell, sep)) out.push_back(cell);
  if (!text.empty() && text.back() == sep) out.emplace_back();
  return out;
}

// Runs `script` (under tests/fixtures) with `args` and a fresh temporary
// folder as its last argument, and reads the manifest.tsv it writes there.
inline Generated run_generator(const std::string& script, const std::string& args) {
  Generated out;
  const char* configured = std::getenv("DOVRA_TEST_PYTHON");
  std::string python = configured != nullptr ? configured : "python3";
  std::string tmpl = (fs::temp_directory_path() / "dovra-session-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    out.failure = "mkdtemp failed";
    return out;
  }
  out.dir = tmpl;
  std::string command = python + " '" + (fixtures_dir() / script).string() + "' " + args + " '" +
                        out.dir.string() + "' 2>'" + (out.dir / "stderr").string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::ifstream err(out.dir / "stderr");
    out.failure = command + ": " + std::string(std::istreambuf_iterator<char>(err), {});
    return out;
  }
  std::ifstream in(out.dir / "manifest.tsv");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.manifest.push_back(split(line, '\t'));
  return out;
}

// Runs the generator the first time it is asked; the directory lives for
// the rest of the test binary.
inline const Generated& generated() {
  static const Generated g = run_generator("session/make_session_models.py", "");
  return g;
}

// Skips the test when the generator cannot run (no onnx or onnxruntime).
#define DOVRA_REQUIRE_SESSION_FIXTURES()                                                   \
  do {                                                                                     \
    if (!::dovra::testing::session_fixtures::generated().failure.empty())                 \
      GTEST_SKIP() << ::dovra::testing::session_fixtures::generated().failure;             \
  } while (0)

}  // namespace dovra::testing::session_fixtures
