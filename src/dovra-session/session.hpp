// The runtime session: one loaded, checked model, the executor that runs it,
// and what callers may ask about the model.
//
// A session is made by `SessionBuilder::build` (builder.cpp) through a
// fixed order of named creation phases, and is only ever handed out
// complete. `RtSession::run` is not safe for concurrent use: callers hold
// exclusive access for the whole run, which `SessionHandle`
// (session_handle.hpp) does with the session mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dovra-ep-api/execution_provider.hpp"
#include "dovra-session/executor/state/executor.hpp"
#include "dovra-session/io_metadata.hpp"
#include "dovra-session/options.hpp"
#include "dovra-session/runtime_value.hpp"
#include "dovra-session/session_error.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::session {

// An input named for the warm-up phase; its shape is not used.
struct WarmupInput {
  std::string name;
  std::vector<int64_t> shape;
};

// One entry of a run's input feed.
struct NamedTensor {
  std::string name;
  Tensor tensor;
};

// A sequence fed to a graph input.
struct NamedSequence {
  std::string name;
  SequenceValue value;
};

// One selected output of a run.
struct NamedOutput {
  std::string name;
  Tensor tensor;
};

// One selected output, a tensor or a sequence.
struct NamedValue {
  std::string name;
  RuntimeValue value;
};

class RtSession {
 public:
  // Shorthands for a builder with only a model source (builder.cpp).
  static SessionResult<RtSession> from_path(std::string path);
  static SessionResult<RtSession> from_bytes(std::span<const uint8_t> bytes);

  RtSession(RtSession&&) = default;
  RtSession& operator=(RtSession&&) = delete;
  ~RtSession();

  // Runs the graph once: one tensor per graph output, in graph output
  // order. A graph output holding a sequence fails the run with SequenceOp.
  SessionResult<std::vector<Tensor>> run(std::span<const NamedTensor> inputs);
  // The same run, with outputs as the executor returned them; graph inputs
  // may be fed sequences too.
  SessionResult<std::vector<RuntimeValue>> run_values(std::span<const NamedTensor> inputs,
                                                      std::span<const NamedSequence> sequences = {});
  // Checks that every warm-up name is an input, then prepares the kernels.
  SessionResult<void> warm_up(std::span<const WarmupInput> inputs);

  const std::vector<IoMeta>& inputs() const { return inputs_; }
  const std::vector<IoMeta>& outputs() const { return outputs_; }
  const ModelMetadataRecord& metadata() const { return metadata_; }
  const EpContextSettings& ep_context() const { return ep_context_; }
  const ep::ExecutionProvider& provider() const { return *executor_->identity.provider; }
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

}  // namespace dovra::session
