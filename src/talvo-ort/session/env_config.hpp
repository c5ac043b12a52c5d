// What three environment settings turn into for session creation. An
// invalid value warns (each time it is applied) and keeps the default.
#pragma once

#include <cstdint>

#include "talvo-runtime-config/runtime_config.hpp"

namespace talvo::ort {

uint32_t cuda_device_override(const runtime_config::RuntimeConfig& config);
// The caller's own positive count wins; 0 leaves ONNX Runtime's default.
int32_t intra_op_thread_count(int32_t requested, const runtime_config::RuntimeConfig& config);
runtime_config::CudaAttentionMode cuda_attention_mode(const runtime_config::RuntimeConfig& config);

}  // namespace talvo::ort
