// The caller-facing run: a session behind its mutex, and the one place a
// run request (output names, feed names, missing inputs) is checked, with
// the texts callers see.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovra-session/session.hpp"
#include "dovra-support/poison_mutex.hpp"
#include "dovra-support/result.hpp"

namespace dovra::session {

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

// The positions (in graph output order) of a run's selected outputs, in
// the order they were requested; made by `SessionHandle::select_outputs`.
struct OutputSelection {
  std::vector<size_t> positions;
};

// A session behind its mutex, with copies of its I/O metadata that are read
// without locking. A fault inside a run poisons the mutex for good.
//
// A run request is checked here and nowhere else, in this order: every
// requested output exists, every feed name is an input (a caller converting
// the feed checks each name before converting its value), every input is
// fed. Each refusal carries the text the caller shows.
class SessionHandle {
 public:
  explicit SessionHandle(RtSession session);

  const std::vector<IoMeta>& inputs() const { return inputs_; }
  const std::vector<IoMeta>& outputs() const { return outputs_; }

  // The requested outputs (nullopt: all, in graph order).
  support::Result<OutputSelection, RunError> select_outputs(
      const std::optional<std::vector<std::string>>& names) const;
  // One feed name.
  support::Result<void, RunError> check_feed_name(std::string_view name) const;
  // Every input, in graph order, is among the feed's names (tensors or
  // sequences).
  support::Result<void, RunError> check_feed_complete(std::span<const NamedTensor> feed,
                                                      std::span<const NamedSequence> sequences = {}) const;

  // Runs a checked request under the mutex and picks the selection,
  // refusing an output selected twice (which shows only after the run).
  support::Result<std::vector<NamedOutput>, RunError> run(const OutputSelection& selection,
                                                          std::vector<NamedTensor> feed);
  // Every check above in order, then that run.
  support::Result<std::vector<NamedOutput>, RunError> run(
      const std::optional<std::vector<std::string>>& output_names, std::vector<NamedTensor> feed);
  // The same run with sequences among the inputs and the outputs.
  support::Result<std::vector<NamedValue>, RunError> run_values(const OutputSelection& selection,
                                                                std::vector<NamedTensor> feed,
                                                                std::vector<NamedSequence> sequences);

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
