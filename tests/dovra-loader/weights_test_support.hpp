// Helpers shared by the weight tests: a scratch directory and tensor protos.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dovra-loader/load_error.hpp"
#include "onnx-std/onnx_proto.hpp"

namespace dovra::loader::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "dovra-weights-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = fs::canonical(tmpl);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes `content` to `relative` (creating its directories); returns the path.
  std::string write(const std::string& relative, const std::string& content) const {
    fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

inline onnx_std::TensorProto external_tensor(const std::string& name, int32_t data_type,
                                             std::vector<int64_t> dims, const Entries& entries) {
  onnx_std::TensorProto t;
  t.name = name;
  t.data_type = data_type;
  t.dims = std::move(dims);
  t.data_location = onnx_std::TensorProto::EXTERNAL;
  for (const auto& [k, v] : entries) t.external_data.push_back({k, v});
  return t;
}

inline std::string display_of(const LoadError& e) { return e.display(); }

}  // namespace dovra::loader::testing
