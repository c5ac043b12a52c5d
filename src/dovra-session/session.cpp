#include "dovra-session/session.hpp"

#include <algorithm>

#include "dovra-session/executor/plan/kernel_compile_plan.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-support/text.hpp"

namespace dovra::session {

RtSession::RtSession(std::unique_ptr<Executor> executor, std::vector<IoMeta> inputs, std::vector<IoMeta> outputs,
                     ModelMetadataRecord metadata, EpContextSettings ep_context)
    : executor_(std::move(executor)),
      inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      metadata_(std::move(metadata)),
      ep_context_(std::move(ep_context)) {}

RtSession::~RtSession() {
  // Metadata first, then the executor (which gives its buffers back to the
  // provider), then the settings.
  inputs_.clear();
  outputs_.clear();
  metadata_ = {};
  executor_.reset();
}

SessionResult<std::vector<RuntimeValue>> RtSession::run_values(std::span<const NamedTensor> inputs,
                                                               std::span<const NamedSequence> sequences) {
  std::vector<HostInput> host;
  host.reserve(inputs.size());
  for (const NamedTensor& input : inputs) host.push_back({input.name, input.tensor});
  std::vector<SequenceInput> fed;
  fed.reserve(sequences.size());
  for (const NamedSequence& input : sequences) fed.push_back({input.name, input.value});
  return run_executor(*executor_, host, fed);
}

SessionResult<std::vector<Tensor>> RtSession::run(std::span<const NamedTensor> inputs) {
  return collect_run_tensors(DOVRA_TRY(run_values(inputs)));
}

SessionResult<void> RtSession::warm_up(std::span<const WarmupInput> inputs) {
  for (const WarmupInput& input : inputs) {
    bool known = std::any_of(inputs_.begin(), inputs_.end(), [&](const IoMeta& m) { return m.name == input.name; });
    if (!known) return support::err(SessionError::InputNotFound{input.name});
  }
  // The names only have to exist: a graph with symbols has no shapes to
  // compile for before a run binds them, and a static one compiles all of
  // its kernels (again, should any have been evicted).
  return prepare_static_kernels(*executor_);
}

}  // namespace dovra::session
