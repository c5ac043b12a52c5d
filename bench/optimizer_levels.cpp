// Run time of models at optimization level "none" and "all" (the CPU
// provider's own graph passes run at both).
//
//   optimizer_levels DIR MODEL...
//
// DIR is what make_optimizer_models.py exporter (or make_fusion_models.py or
// make_cpu_pass_models.py) writes (DIR/<model>/model.onnx, raw inputs and
// DIR/manifest.tsv). Prints one
// line per model and level:
//   <model> <level> <median seconds per run>
// The CPU task pool's size comes from TALVO_CPU_TASK_THREADS, and the
// provider's optional passes follow their switches, as for any session.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dovra-session/builder.hpp"

namespace {

namespace fs = std::filesystem;
using dovra::session::NamedTensor;
using dovra::session::RtSession;
using dovra::session::SessionBuilder;
using dovra::session::Tensor;

struct Feed {
  std::string name;
  int dtype;
  std::vector<uint64_t> dims;
  std::vector<uint8_t> bytes;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(text);
  while (std::getline(in, cell, sep)) out.push_back(cell);
  return out;
}

std::map<std::string, std::vector<Feed>> read_manifest(const fs::path& dir) {
  std::map<std::string, std::vector<Feed>> out;
  std::ifstream in(dir / "manifest.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() < 5) continue;
    Feed feed{f[1], std::stoi(f[2]), {}, {}};
    for (const std::string& d : split(f[3], ','))
      if (!d.empty()) feed.dims.push_back(std::stoull(d));
    std::ifstream data(dir / f[0] / f[4], std::ios::binary);
    feed.bytes.assign(std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>());
    out[f[0]].push_back(std::move(feed));
  }
  return out;
}

std::vector<NamedTensor> make_feeds(const std::vector<Feed>& feeds) {
  std::vector<NamedTensor> out;
  for (const Feed& f : feeds) {
    auto t = Tensor::from_raw_cpu(static_cast<dovra::ir::DataType>(f.dtype), f.dims, f.bytes);
    if (!t) throw std::runtime_error(t.error().display());
    out.push_back({f.name, std::move(t).value()});
  }
  return out;
}

double median_seconds(RtSession& session, const std::vector<Feed>& feeds) {
  using Clock = std::chrono::steady_clock;
  auto once = [&] {
    std::vector<NamedTensor> inputs = make_feeds(feeds);
    auto t0 = Clock::now();
    auto ran = session.run(inputs);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ran) throw std::runtime_error(ran.error().display());
    return s;
  };
  once();  // warm-up: kernels, pool threads, page faults
  const double first = once();
  const int runs = static_cast<int>(std::clamp(0.5 / std::max(first, 1e-6), 5.0, 500.0));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(once());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR MODEL...\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const auto manifest = read_manifest(dir);
  for (int i = 2; i < argc; ++i) {
    const std::string model = argv[i];
    for (const std::string level : {"none", "all"}) {
      SessionBuilder builder;
      builder.model_path((dir / model / "model.onnx").string()).option("optimization", level);
      auto session = std::move(builder).build();
      if (!session) {
        std::fprintf(stderr, "%s %s: %s\n", model.c_str(), level.c_str(), session.error().display().c_str());
        return 1;
      }
      std::printf("%s %s %.9f\n", model.c_str(), level.c_str(), median_seconds(*session, manifest.at(model)));
    }
  }
  return 0;
}
