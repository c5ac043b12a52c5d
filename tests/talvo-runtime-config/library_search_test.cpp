// The ONNX Runtime library search over fake libraries the build made
// (missing entry point, null base, API 28, API 29 under odd versions), in
// this process through `load_ort_library` and end to end in fresh processes
// through the probe program; and over the real onnxruntime wheel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "talvo-runtime-config/ort_library.hpp"

namespace talvo::runtime_config {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    char pattern[] = "/tmp/talvo-ort-search-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~TempTree() { fs::remove_all(root_); }
  // Copies the fake library `lib` to `rel` under the root and returns its path.
  std::string place(const std::string& lib, const std::string& rel) const {
    fs::path target = root_ / rel;
    fs::create_directories(target.parent_path());
    fs::copy_file(lib, target, fs::copy_options::overwrite_existing);
    return target.string();
  }
  std::string dir(const std::string& rel) const {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  std::string str() const { return root_.string(); }

 private:
  fs::path root_;
};

const std::string kCapi = "lib/python3.11/site-packages/onnxruntime/capi/";

std::vector<std::string> attempts_of(const std::string& failure) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while ((pos = failure.find("\n- ", pos)) != std::string::npos) {
    pos += 3;
    lines.push_back(failure.substr(pos, failure.find('\n', pos) - pos));
  }
  return lines;
}

std::string failure_of(const OrtLibraryRecord& record) {
  if (const auto* error = std::get_if<std::string>(&record)) return *error;
  return "<loaded " + std::get<LoadedOrtLibrary>(record).path + ">";
}

TEST(LibrarySearch, ExplicitLibraryIsTheOnlyCandidate) {
  TempTree tree;
  LibrarySearchInputs inputs;
  inputs.ort_lib = tree.str() + "/missing.so";
  inputs.ort_lib_dir = tree.dir("dir");
  inputs.conda_prefix = tree.str();
  std::string failure = failure_of(load_ort_library(inputs));
  EXPECT_EQ(failure.rfind("Failed to load ONNX Runtime from explicit runtime selection.\nAttempted:\n- ", 0), 0u)
      << failure;
  auto attempts = attempts_of(failure);
  ASSERT_EQ(attempts.size(), 1u) << failure;
  EXPECT_EQ(attempts[0].rfind("TALVO_ORT_LIB: " + tree.str() + "/missing.so (", 0), 0u) << attempts[0];
}

TEST(LibrarySearch, ExplicitDirectoryTriesTheThreeNamesInOrder) {
  TempTree tree;
  LibrarySearchInputs inputs;
  inputs.ort_lib_dir = tree.dir("empty");
  auto attempts = attempts_of(failure_of(load_ort_library(inputs)));
  ASSERT_EQ(attempts.size(), 3u);
  const char* names[] = {"libonnxruntime.so.1", "libonnxruntime.so.1.29.0", "libonnxruntime.so"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(attempts[i].rfind("TALVO_ORT_LIB_DIR: " + *inputs.ort_lib_dir + "/" + names[i] + " (", 0), 0u)
        << attempts[i];
}

TEST(LibrarySearch, ProbeFailuresNameTheirCause) {
  struct Case {
    const char* lib;
    std::string expected_tail;
  };
  const Case cases[] = {
      {FAKE_ORT_NO_ENTRY_PATH, "is not an ONNX Runtime library ("},
      {FAKE_ORT_NULL_BASE_PATH, "returned a null OrtApiBase"},
      {FAKE_ORT_128_PATH, "ORT version 1.28.0, API 28; talvo was built against API 29 (ORT 1.29.x)."},
      {FAKE_ORT_ODD_VERSION_PATH, "ORT version 2.0-dev, API unknown; talvo was built against API 29"},
  };
  for (const Case& c : cases) {
    auto outcome = probe_candidate({c.lib, "TALVO_ORT_LIB", true});
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << c.lib;
    EXPECT_NE(std::get<std::string>(outcome).find(c.expected_tail), std::string::npos)
        << std::get<std::string>(outcome);
  }
  auto accepted = probe_candidate({FAKE_ORT_NEW_ACCEPTS_PATH, "TALVO_ORT_LIB", true});
  ASSERT_TRUE(std::holds_alternative<LoadedOrtLibrary>(accepted)) << std::get<std::string>(accepted);
  EXPECT_EQ(std::get<LoadedOrtLibrary>(accepted).ort_version, "9.9.9");
  EXPECT_EQ(std::get<LoadedOrtLibrary>(accepted).api_level, 29u);
}

TEST(LibrarySearch, CondaApi28ThenLoaderNamesThenAutomaticFailure) {
  TempTree tree;
  tree.place(FAKE_ORT_128_PATH, "conda/lib/libonnxruntime.so.1");
  LibrarySearchInputs inputs;
  inputs.conda_prefix = tree.str() + "/conda";
  inputs.virtual_env = tree.dir("empty-venv");
  std::string failure = failure_of(load_ort_library(inputs));
  EXPECT_EQ(failure.rfind("Failed to load ONNX Runtime.\nAttempted:\n- ", 0), 0u) << failure;
  auto attempts = attempts_of(failure);
  ASSERT_EQ(attempts.size(), 4u) << failure;
  EXPECT_EQ(attempts[0].rfind("active conda environment from CONDA_PREFIX: ONNX Runtime API version mismatch", 0), 0u);
  EXPECT_NE(attempts[0].find("API 28;"), std::string::npos);
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(attempts[i].rfind("dynamic loader default search path: libonnxruntime.so", 0), 0u) << attempts[i];
  EXPECT_NE(failure.find("set TALVO_ORT_LIB_DIR to a directory containing libonnxruntime.so.1,"), std::string::npos);
}

TEST(LibrarySearch, VirtualEnvironmentAfterAFailingConda) {
  TempTree tree;
  tree.place(FAKE_ORT_128_PATH, "conda/" + kCapi + "libonnxruntime.so.1");
  std::string good = tree.place(FAKE_ORT_129_PATH, "venv/" + kCapi + "libonnxruntime.so");
  LibrarySearchInputs inputs;
  inputs.conda_prefix = tree.str() + "/conda";
  inputs.virtual_env = tree.str() + "/venv";
  auto record = load_ort_library(inputs);
  ASSERT_TRUE(std::holds_alternative<LoadedOrtLibrary>(record)) << failure_of(record);
  const auto& loaded = std::get<LoadedOrtLibrary>(record);
  EXPECT_EQ(loaded.path, fs::canonical(good).string());
  EXPECT_EQ(loaded.provenance, "active Python virtual environment from VIRTUAL_ENV");
  EXPECT_TRUE(loaded.announce);
  EXPECT_EQ(library_success_line(loaded),
            "talvo: loaded ONNX Runtime support library 1.29.0 (API 29) from " + loaded.path +
                " (active Python virtual environment from VIRTUAL_ENV); this does not select the decode backend");
}

TEST(LibrarySearch, WheelNamesInCapiHighestVersionFirstAndLinksProbedOnce) {
  TempTree tree;
  std::string low = tree.place(FAKE_ORT_129_PATH, "venv/" + kCapi + "libonnxruntime.so.1.29.5");
  std::string high = tree.place(FAKE_ORT_129_PATH, "venv/" + kCapi + "libonnxruntime.so.1.31.0");
  tree.place(FAKE_ORT_129_PATH, "venv/" + kCapi + "libonnxruntime.so.1.31.x");
  fs::create_symlink(high, tree.str() + "/venv/" + kCapi + "libonnxruntime.so.1");
  LibrarySearchInputs inputs;
  inputs.virtual_env = tree.str() + "/venv";
  std::vector<std::string> paths;
  for (const auto& c : environment_candidates(inputs)) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{tree.str() + "/venv/" + kCapi + "libonnxruntime.so.1", low}))
      << "the link and its target are one file; 1.31.x is no version";
}

TEST(LibrarySearch, InterpreterPrefixServesOnlyWithoutVirtualEnv) {
  TempTree tree;
  tree.place(FAKE_ORT_129_PATH, "interp/" + kCapi + "libonnxruntime.so.1.32.0");
  LibrarySearchInputs inputs;
  inputs.interpreter_prefixes = {tree.str() + "/interp"};
  auto candidates = environment_candidates(inputs);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].provenance, kInterpreterProvenance);
  inputs.virtual_env = tree.dir("venv");
  EXPECT_TRUE(environment_candidates(inputs).empty());
}

// ---- end to end, in fresh processes ----------------------------------------

struct ProbeRun {
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `program` with exactly `env` (plus PATH) and `arg`.
ProbeRun run_probe(const TempTree& tree, const std::vector<std::string>& env, const std::string& arg = "",
                   const std::string& program = TALVO_ORT_PROBE_PATH) {
  std::string command = "env -i PATH=/usr/bin:/bin";
  for (const auto& e : env) command += " '" + e + "'";
  command += " '" + program + "'";
  if (!arg.empty()) command += " '" + arg + "'";
  command += " >'" + tree.str() + "/out' 2>'" + tree.str() + "/err'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return {slurp(tree.str() + "/out"), slurp(tree.str() + "/err")};
}

TEST(LibrarySearchProcess, ExplicitLibraryAnnouncesItselfOnce) {
  TempTree tree;
  std::string lib = tree.place(FAKE_ORT_129_PATH, "x/libort-any-name.so");
  ProbeRun run = run_probe(tree, {"TALVO_ORT_LIB=" + lib, "TALVO_ORT_LIB_DIR=/nonexistent"});
  EXPECT_EQ(run.out, "loaded\t" + lib + "\tTALVO_ORT_LIB\t1.29.0\t29\n");
  EXPECT_EQ(run.err, "talvo: loaded ONNX Runtime support library 1.29.0 (API 29) from " + lib +
                         " (TALVO_ORT_LIB); this does not select the decode backend\n");
}

TEST(LibrarySearchProcess, EmptyExplicitLibraryCountsAsUnset) {
  TempTree tree;
  std::string dir = tree.dir("d");
  tree.place(FAKE_ORT_129_PATH, "d/libonnxruntime.so");
  ProbeRun run = run_probe(tree, {"TALVO_ORT_LIB=", "TALVO_ORT_LIB_DIR=" + dir});
  EXPECT_EQ(run.out, "loaded\t" + dir + "/libonnxruntime.so\tTALVO_ORT_LIB_DIR\t1.29.0\t29\n");
}

TEST(LibrarySearchProcess, DynamicLoaderFindsWithoutAnnouncing) {
  TempTree tree;
  std::string lib = tree.place(FAKE_ORT_129_PATH, "ld/libonnxruntime.so.1");
  ProbeRun run = run_probe(tree, {"LD_LIBRARY_PATH=" + tree.str() + "/ld"});
  EXPECT_EQ(run.out, "loaded\t" + lib + "\tdynamic loader default search path\t1.29.0\t29\n");
  EXPECT_EQ(run.err, "");
}

TEST(LibrarySearchProcess, AFailedLoadStaysFailed) {
  TempTree tree;
  std::string good = tree.place(FAKE_ORT_129_PATH, "x/libonnxruntime.so.1");
  ProbeRun run = run_probe(tree, {"TALVO_ORT_LIB=" + tree.str() + "/nothing.so"}, good);
  EXPECT_EQ(run.out.rfind("failed\nFailed to load ONNX Runtime from explicit runtime selection.", 0), 0u);
  EXPECT_EQ(run.out.substr(run.out.size() - 5), "same\n");
}

std::string python_prefix() {
  const char* py = std::getenv("DOVRA_TEST_PYTHON");
  std::string command = std::string(py ? py : "python3") +
                        " -c 'import sys, onnxruntime; print(sys.prefix, end=\"\")' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  return pclose(pipe) == 0 ? out : "";
}

TEST(LibrarySearchProcess, RealWheelThroughVirtualEnvAndInterpreterPrefix) {
  std::string prefix = python_prefix();
  if (prefix.empty()) GTEST_SKIP() << "onnxruntime is not importable";
  TempTree tree;
  ProbeRun run = run_probe(tree, {"VIRTUAL_ENV=" + prefix});
  ASSERT_EQ(run.out.rfind("loaded\t", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("/onnxruntime/capi/libonnxruntime.so.1."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\tactive Python virtual environment from VIRTUAL_ENV\t"), std::string::npos);

  // An interpreter started from an environment that was never activated: the
  // probe stands in for it under a python-like name inside a prefix.
  fs::path venv = tree.str() + "/venv";
  fs::create_directories(venv / "bin");
  fs::create_directories(venv / kCapi);
  fs::copy_file(TALVO_ORT_PROBE_PATH, venv / "bin" / "python3-probe");
  for (const auto& entry : fs::directory_iterator(fs::path(prefix) / "lib"))
    if (entry.path().filename().string().rfind("python", 0) == 0)
      for (const auto& lib : fs::directory_iterator(entry.path() / "site-packages/onnxruntime/capi"))
        if (lib.path().filename().string().rfind("libonnxruntime.so.1.", 0) == 0)
          fs::create_symlink(lib.path(), venv / kCapi / lib.path().filename());
  ProbeRun interp = run_probe(tree, {}, "", (venv / "bin" / "python3-probe").string());
  ASSERT_EQ(interp.out.rfind("loaded\t", 0), 0u) << interp.out;
  EXPECT_NE(interp.out.find(std::string("\t") + kInterpreterProvenance + "\t"), std::string::npos) << interp.out;
}

}  // namespace
}  // namespace talvo::runtime_config
