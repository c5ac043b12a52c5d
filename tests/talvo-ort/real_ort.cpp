#include "real_ort.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "fixtures/fixture_files.hpp"

namespace talvo::ort::testing {

namespace fs = std::filesystem;

const char* wheel_library_path() { return DOVRA_TEST_ORT_LIB; }

namespace {

// Before main: the process's library search must see the wheel's library.
const bool library_configured = [] {
  if (std::string(DOVRA_TEST_ORT_LIB).empty()) return false;
  setenv("TALVO_ORT_LIB", DOVRA_TEST_ORT_LIB, 0);
  return true;
}();

std::vector<int64_t> parse_dims(const std::string& text) {
  std::vector<int64_t> dims;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) dims.push_back(std::stoll(part));
  return dims;
}

std::string python() {
  const char* configured = std::getenv("DOVRA_TEST_PYTHON");
  return configured != nullptr ? configured : "python3";
}

// Runs the generator into the build tree once; later processes (ctest runs
// every test in its own) reuse its output. A file lock keeps parallel test
// processes from generating at the same time.
std::string generate(const fs::path& dir) {
  fs::path script = dovra::testing::fixtures_dir() / "ort_binding" / "make_ort_models.py";
  fs::create_directories(dir.parent_path());
  int lock = open((dir.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  flock(lock, LOCK_EX);
  std::string failure;
  bool fresh = fs::exists(dir / "manifest.tsv") &&
               fs::last_write_time(dir / "manifest.tsv") >= fs::last_write_time(script);
  if (!fresh) {
    fs::remove_all(dir);
    std::string command = python() + " '" + script.string() + "' '" + dir.string() + "'";
    if (std::system(command.c_str()) != 0) failure = "generator failed: " + command;
  }
  flock(lock, LOCK_UN);
  close(lock);
  return failure;
}

OrtModels load() {
  OrtModels out;
  out.dir = fs::path(DOVRA_TEST_OUTPUT_DIR);
  out.failure = generate(out.dir);
  if (!out.failure.empty()) return out;
  std::ifstream manifest(out.dir / "manifest.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) f.push_back(field);
    ModelFixture& m = out.models[f[1]];
    if (f[0] == "port") (f[2] == "in" ? m.inputs : m.outputs).push_back({f[3], std::stoi(f[4]), parse_dims(f[5])});
    if (f[0] == "feed") m.feeds.push_back({f[2], out.dir / f[3], std::stoi(f[4]), parse_dims(f[5])});
    if (f[0] == "expect") m.expected.push_back({f[2], out.dir / f[3], std::stoi(f[4]), parse_dims(f[5])});
  }
  return out;
}

}  // namespace

bool real_ort_available() { return library_configured; }

std::vector<uint8_t> ArrayFile::bytes() const {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const OrtModels& ort_models() {
  static const OrtModels models = load();
  return models;
}

}  // namespace talvo::ort::testing
