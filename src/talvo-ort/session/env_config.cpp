#include "talvo-ort/session/env_config.hpp"

#include <fmt/format.h>

#include "talvo-ort/log.hpp"

namespace talvo::ort {

namespace {

constexpr const char* kEnvConfigTarget = "talvo_ort::session::env_config";

void warn_env(std::string message) {
  log_event(EventLevel::Warn, kEnvConfigTarget, std::move(message));
}

}  // namespace

uint32_t cuda_device_override(const runtime_config::RuntimeConfig& config) {
  if (const auto* index = std::get_if<runtime_config::CudaDeviceIndex>(&config.cuda_device)) return index->index;
  warn_env(fmt::format("Ignoring invalid TALVO_CUDA_DEVICE={}; expected a non-negative integer, using device 0",
                   std::get<runtime_config::InvalidSetting>(config.cuda_device).raw));
  return 0;
}

int32_t intra_op_thread_count(int32_t requested, const runtime_config::RuntimeConfig& config) {
  if (requested > 0) return requested;
  if (const auto* count = std::get_if<runtime_config::ThreadCount>(&config.intra_op_threads)) return count->count;
  if (const auto* bad = std::get_if<runtime_config::InvalidSetting>(&config.intra_op_threads))
    warn_env(fmt::format("Ignoring invalid TALVO_INTRA_OP_THREADS={}; expected a positive integer", bad->raw));
  return 0;
}

runtime_config::CudaAttentionMode cuda_attention_mode(const runtime_config::RuntimeConfig& config) {
  if (const auto* mode = std::get_if<runtime_config::CudaAttentionMode>(&config.cuda_attention)) return *mode;
  warn_env(fmt::format("Ignoring invalid TALVO_CUDA_ATTENTION={}; expected 'auto', 'fused', or 'unfused'",
                   std::get<runtime_config::InvalidSetting>(config.cuda_attention).raw));
  return runtime_config::CudaAttentionMode::Auto;
}

}  // namespace talvo::ort
