// What a session is made from (a model path or bytes, a provider or a
// device selection, options), and `SessionBuilder::build`, which runs the
// fixed order of creation phases (builder.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/device.hpp"
#include "dovra-session/options.hpp"
#include "dovra-session/session.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// Which provider to create when the builder was given none.
struct DeviceSelection {
  struct Unset {};
  struct CudaRequest {
    std::optional<uint32_t> index;
  };
  std::variant<Unset, ir::DeviceId, CudaRequest> v;
};

class SessionBuilder {
 public:
  SessionBuilder() = default;

  // The path wins over bytes when both are set.
  SessionBuilder& model_path(std::string path);
  // The builder keeps its own copy.
  SessionBuilder& model_bytes(std::span<const uint8_t> bytes);
  SessionBuilder& provider(std::shared_ptr<ep::ExecutionProvider> provider);
  // Keys: "optimization", "ep.context_enable", "ep.context_file_path",
  // "ep.context_embed_mode"; checked by `build`.
  SessionBuilder& option(std::string key, std::string value);
  SessionBuilder& device(DeviceSelection selection);
  SessionBuilder& warmup_inputs(std::vector<WarmupInput> inputs);
  SessionBuilder& fp16_decode(bool on);

  // Runs the creation phases; the builder is consumed either way.
  SessionResult<RtSession> build() &&;

 private:
  friend struct BuildSteps;
  std::vector<WarmupInput> warmup_;
  std::optional<std::string> path_;
  std::optional<std::vector<uint8_t>> bytes_;
  std::map<std::string, std::string> options_;
  std::shared_ptr<ep::ExecutionProvider> provider_;
  DeviceSelection device_;
  bool fp16_decode_ = false;
};

}  // namespace dovra::session
