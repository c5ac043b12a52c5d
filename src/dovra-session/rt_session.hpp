// The runtime session: one loaded, checked model, the executor that runs it,
// and what callers may ask about the model.
//
// A session is made by `SessionBuilder::build` (session_build.cpp) through a
// fixed order of named creation phases, and is only ever handed out
// complete. `RtSession::run` is not safe for concurrent use: callers hold
// exclusive access for the whole run, which `SessionHandle` (below) does
// with the session mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-ir/device.hpp"
#include "dovra-session/executor.hpp"
#include "dovra-session/io_metadata.hpp"
#include "dovra-session/runtime_value.hpp"
#include "dovra-session/session_error.hpp"
#include "dovra-session/tensor.hpp"
#include "dovra-support/poison_mutex.hpp"
#include "dovra-support/result.hpp"

namespace dovra::session {

// One entry of a run's input feed.
struct NamedTensor {
  std::string name;
  Tensor tensor;
};

// One selected output of a run.
struct NamedOutput {
  std::string name;
  Tensor tensor;
};

// ---- options and the builder ------------------------------------------------

enum class OptimizationLevel : uint8_t { None, Basic, All };

// Kept with the session; nothing in the runtime acts on them yet.
struct EpContextSettings {
  std::optional<std::string> file_path;  // as given, untrimmed
  bool enable = false;
  bool embed_mode = true;
  friend bool operator==(const EpContextSettings&, const EpContextSettings&) = default;
};

// The options a builder accepts, parsed.
struct SessionOptions {
  OptimizationLevel optimization = OptimizationLevel::None;
  EpContextSettings ep_context;
};

// Parses the option map; the first failing entry decides the error.
SessionResult<SessionOptions> parse_session_options(const std::map<std::string, std::string>& options);

// An input named for the warm-up phase; its shape is not used.
struct WarmupInput {
  std::string name;
  std::vector<int64_t> shape;
};

// Which provider to create when the builder was given none.
struct DeviceSelection {
  struct Unset {};
  struct CudaRequest {
    std::optional<uint32_t> index;
  };
  std::variant<Unset, ir::DeviceId, CudaRequest> v;
};

class RtSession;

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

// ---- the session ----------------------------------------------------------

class RtSession {
 public:
  // Shorthands for a builder with only a model source.
  static SessionResult<RtSession> from_path(std::string path);
  static SessionResult<RtSession> from_bytes(std::span<const uint8_t> bytes);

  RtSession(RtSession&&) = default;
  RtSession& operator=(RtSession&&) = delete;
  ~RtSession();

  // Runs the graph once: one tensor per graph output, in graph output
  // order. A graph output holding a sequence fails the run with SequenceOp.
  SessionResult<std::vector<Tensor>> run(std::span<const NamedTensor> inputs);
  // The same run, with outputs as the executor returned them.
  SessionResult<std::vector<RuntimeValue>> run_values(std::span<const NamedTensor> inputs);
  // Checks that every warm-up name is an input, then prepares the kernels.
  SessionResult<void> warm_up(std::span<const WarmupInput> inputs);

  const std::vector<IoMeta>& inputs() const { return inputs_; }
  const std::vector<IoMeta>& outputs() const { return outputs_; }
  const ModelMetadataRecord& metadata() const { return metadata_; }
  const EpContextSettings& ep_context() const { return ep_context_; }
  const ep::ExecutionProvider& provider() const { return *executor_->provider; }
  // For tests and diagnostics: the executor's state after a run.
  const Executor& executor() const { return *executor_; }

 private:
  friend struct BuildSteps;
  RtSession(std::unique_ptr<Executor> executor, std::vector<IoMeta> inputs, std::vector<IoMeta> outputs,
            ModelMetadataRecord metadata, EpContextSettings ep_context);

  // Held through a pointer so the session can move while the executor's
  // tables keep their addresses.
  std::unique_ptr<Executor> executor_;
  std::vector<IoMeta> inputs_;
  std::vector<IoMeta> outputs_;
  ModelMetadataRecord metadata_;
  EpContextSettings ep_context_;
};

// ---- the caller-facing run (what the Python session calls) -----------------

// Refusals of a run request before or after the model runs, each with its
// exact caller-facing text; `kind` tells the binding which exception to raise
// (MutexPoisoned is a RuntimeError, the rest are ValueErrors).
struct RunRequestError {
  enum class Kind : uint8_t { UnknownOutput, UnknownInput, MissingInput, DuplicateOutput, MutexPoisoned };
  Kind kind = Kind::UnknownOutput;
  std::string text;
};

// Either a refused request or the session's own error.
struct RunError {
  std::variant<RunRequestError, SessionError> v;
  const RunRequestError* request() const { return std::get_if<RunRequestError>(&v); }
  const SessionError* session() const { return std::get_if<SessionError>(&v); }
  std::string display() const;
};

// A session behind its mutex, with copies of its I/O metadata that are read
// without locking. A fault inside a run poisons the mutex for good.
class SessionHandle {
 public:
  explicit SessionHandle(RtSession session);

  const std::vector<IoMeta>& inputs() const { return inputs_; }
  const std::vector<IoMeta>& outputs() const { return outputs_; }

  // Checks in order: every requested output exists (nullopt: all, graph
  // order), every feed name is an input, every input is fed; then runs
  // under the mutex and picks the selection, refusing an output requested
  // twice.
  support::Result<std::vector<NamedOutput>, RunError> run(
      const std::optional<std::vector<std::string>>& output_names, std::vector<NamedTensor> feed);

  // A copy of the model metadata, taken under the mutex; nullopt when the
  // mutex is poisoned.
  std::optional<ModelMetadataRecord> metadata();
  bool poisoned() const { return session_.is_poisoned(); }

 private:
  std::vector<IoMeta> inputs_;
  std::vector<IoMeta> outputs_;
  support::PoisonMutex<std::optional<RtSession>> session_;
};

// "dovra session mutex poisoned"
inline constexpr std::string_view kSessionMutexPoisoned = "dovra session mutex poisoned";

}  // namespace dovra::session
