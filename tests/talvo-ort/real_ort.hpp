// The real onnxruntime library for the binding's tests, and the models the
// fixture script writes with the metadata and outputs onnxruntime reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace talvo::ort::testing {

// Whether the wheel's library was found (TALVO_ORT_LIB points at it).
bool real_ort_available();

// The wheel's library found at configure time; empty when onnxruntime is not installed.
const char* wheel_library_path();

struct ArrayFile {
  std::string name;  // input name or output index
  std::filesystem::path file;
  int32_t element_type = 0;
  std::vector<int64_t> dims;
  std::vector<uint8_t> bytes() const;
};

struct PortLine {
  std::string name;
  int32_t element_type = 0;
  std::vector<int64_t> dims;
};

struct ModelFixture {
  std::vector<PortLine> inputs, outputs;
  std::vector<ArrayFile> feeds, expected;
};

// The generated models (once per build tree); empty with `failure` set when
// the generator could not run.
struct OrtModels {
  std::filesystem::path dir;
  std::map<std::string, ModelFixture> models;
  std::string failure;
};
const OrtModels& ort_models();

}  // namespace talvo::ort::testing
