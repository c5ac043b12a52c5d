// The entry of ONNX Runtime's C ABI: the exported `OrtGetApiBase` and the
// two-member `OrtApiBase` it returns. Declared here from the recorded ABI
// facts; the function table itself stays opaque at this level.
#pragma once

#include <cstdint>

namespace talvo::runtime_config {

// The API level this layer is built for (ONNX Runtime 1.29).
inline constexpr uint32_t kOrtApiLevel = 29;

// Opaque: the function table; talvo-ort reads its members by index.
struct OrtApi;

struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

}  // namespace talvo::runtime_config
