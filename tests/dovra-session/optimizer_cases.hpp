// Models and feeds written by tests/fixtures/optimizer/make_optimizer_models.py,
// and running one model at a given optimization level.
#pragma once

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dovra-session/builder.hpp"
#include "dovra-session/session_fixtures.hpp"

namespace dovra::testing::optimizer_cases {

namespace fs = std::filesystem;

struct Feed {
  std::string name;
  ir::DataType dtype;
  std::vector<uint64_t> dims;
  fs::path file;
};

struct Case {
  fs::path model;
  std::vector<Feed> feeds;
};

struct Generated {
  std::string failure;  // set when the generator could not run
  std::map<std::string, Case> cases;
};

// Runs the generator `script` in `mode` ("exporter" or "node-tests" for the
// optimizer models) into a fresh temporary folder and reads its manifest.
inline Generated generate(const std::string& mode,
                          const std::string& script = "optimizer/make_optimizer_models.py") {
  session_fixtures::Generated written = session_fixtures::run_generator(script, mode);
  Generated out{written.failure, {}};
  for (const std::vector<std::string>& f : written.manifest) {
    if (f.size() < 2) continue;
    Case& c = out.cases[f[0]];
    c.model = written.dir / f[0] / "model.onnx";
    if (f.size() < 5) continue;
    Feed feed{f[1], static_cast<ir::DataType>(std::stoi(f[2])), {}, written.dir / f[0] / f[4]};
    for (const std::string& d : session_fixtures::split(f[3], ','))
      if (!d.empty()) feed.dims.push_back(std::stoull(d));
    c.feeds.push_back(std::move(feed));
  }
  return out;
}

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outcome {
  std::string failure;  // empty: built and ran
  std::vector<std::string> output_names;
  std::vector<session::Tensor> outputs;
};

// Builds the case's session at `level` ("" for no option) on `provider`
// (null: the default one) and runs it once.
inline Outcome run_case(const Case& c, const std::string& level,
                        std::shared_ptr<ep::ExecutionProvider> provider = nullptr) {
  Outcome out;
  session::SessionBuilder builder;
  builder.model_path(c.model.string());
  if (provider) builder.provider(std::move(provider));
  if (!level.empty()) builder.option("optimization", level);
  auto built = std::move(builder).build();
  if (!built) {
    out.failure = "build: " + built.error().display();
    return out;
  }
  std::vector<session::NamedTensor> feeds;
  for (const Feed& f : c.feeds) {
    std::vector<uint8_t> bytes = read_bytes(f.file);
    auto t = session::Tensor::from_raw_cpu(f.dtype, f.dims, bytes);
    if (!t) {
      out.failure = "feed: " + t.error().display();
      return out;
    }
    feeds.push_back({f.name, std::move(t).value()});
  }
  auto ran = built->run(feeds);
  if (!ran) {
    out.failure = "run: " + ran.error().display();
    return out;
  }
  for (const session::IoMeta& meta : built->outputs()) out.output_names.push_back(meta.name);
  out.outputs = std::move(ran).value();
  return out;
}

// Floating-point elements may differ within rounding (a folded graph can
// reach other kernels); everything else must be byte-identical. NaN matches NaN.
template <class T>
bool close_elements(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  for (size_t i = 0; i + sizeof(T) <= a.size(); i += sizeof(T)) {
    T x, y;
    std::memcpy(&x, a.data() + i, sizeof(T));
    std::memcpy(&y, b.data() + i, sizeof(T));
    if (std::isnan(x) && std::isnan(y)) continue;
    if (x == y) continue;
    if (!(std::abs(static_cast<double>(x) - static_cast<double>(y)) <= 1e-6 + 1e-5 * std::abs(static_cast<double>(y))))
      return false;
  }
  return true;
}

// Empty when the two outcomes agree, else what differs.
inline std::string compare(const Outcome& none, const Outcome& all) {
  if (none.output_names != all.output_names) return "output names or order differ";
  if (none.outputs.size() != all.outputs.size()) return "output count differs";
  for (size_t i = 0; i < none.outputs.size(); ++i) {
    const session::Tensor& a = none.outputs[i];
    const session::Tensor& b = all.outputs[i];
    const std::string which = "output " + none.output_names[i] + ": ";
    if (a.dtype() != b.dtype()) return which + "element type differs";
    if (a.shape() != b.shape()) return which + "shape differs";
    std::span<const uint8_t> x = a.host_bytes(), y = b.host_bytes();
    if (x.size() != y.size()) return which + "byte length differs";
    bool same = a.dtype() == ir::DataType::Float32   ? close_elements<float>(x, y)
                : a.dtype() == ir::DataType::Float64 ? close_elements<double>(x, y)
                                                     : std::memcmp(x.data(), y.data(), x.size()) == 0;
    if (!same) return which + "values differ";
  }
  return "";
}

}  // namespace dovra::testing::optimizer_cases
