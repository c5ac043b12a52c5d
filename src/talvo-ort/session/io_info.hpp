// One input or output port of a session: name, element type and declared
// dimensions (a symbolic dimension arrives negative and stays so).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talvo-ort/decode/tensor/dtype.hpp"

namespace talvo::ort {

struct OrtIoInfo {
  std::string name;
  OrtDType dtype = OrtDType::Float32;
  std::vector<int64_t> dims;
};

}  // namespace talvo::ort
