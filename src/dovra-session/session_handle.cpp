#include "dovra-session/session_handle.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dovra-support/text.hpp"

namespace dovra::session {

std::string RunError::display() const {
  if (const RunRequestError* r = request()) return r->text;
  return session()->display();
}

namespace {

std::string quoted_names(const std::vector<IoMeta>& metas) {
  std::vector<std::string> names;
  for (const IoMeta& m : metas) names.push_back(support::debug_str(m.name));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

RunError request_error(RunRequestError::Kind kind, std::string text) {
  return RunError{RunRequestError{kind, std::move(text)}};
}

bool has_name(const std::vector<IoMeta>& metas, std::string_view name) {
  return std::any_of(metas.begin(), metas.end(), [&](const IoMeta& m) { return m.name == name; });
}

}  // namespace

SessionHandle::SessionHandle(RtSession session)
    : inputs_(session.inputs()), outputs_(session.outputs()), session_(std::optional<RtSession>(std::move(session))) {}

support::Result<OutputSelection, RunError> SessionHandle::select_outputs(
    const std::optional<std::vector<std::string>>& names) const {
  OutputSelection selection;
  if (!names) {
    for (size_t i = 0; i < outputs_.size(); ++i) selection.positions.push_back(i);
    return selection;
  }
  for (const std::string& name : *names) {
    auto it = std::find_if(outputs_.begin(), outputs_.end(), [&](const IoMeta& m) { return m.name == name; });
    if (it == outputs_.end())
      return support::err(request_error(RunRequestError::Kind::UnknownOutput,
                                        fmt::format("requested output {} is not a model output. Model outputs are: {}",
                                                    support::debug_str(name), quoted_names(outputs_))));
    selection.positions.push_back(static_cast<size_t>(it - outputs_.begin()));
  }
  return selection;
}

support::Result<void, RunError> SessionHandle::check_feed_name(std::string_view name) const {
  if (has_name(inputs_, name)) return support::ok;
  return support::err(request_error(RunRequestError::Kind::UnknownInput,
                                    fmt::format("unknown input {} in input_feed. Model inputs are: {}",
                                                support::debug_str(name), quoted_names(inputs_))));
}

support::Result<void, RunError> SessionHandle::check_feed_complete(std::span<const NamedTensor> feed,
                                                                   std::span<const NamedSequence> sequences) const {
  for (const IoMeta& input : inputs_) {
    auto named = [&](const auto& e) { return e.name == input.name; };
    if (std::any_of(feed.begin(), feed.end(), named) || std::any_of(sequences.begin(), sequences.end(), named))
      continue;
    std::vector<std::string> provided;
    for (const NamedTensor& e : feed) provided.push_back(support::debug_str(e.name));
    for (const NamedSequence& e : sequences) provided.push_back(support::debug_str(e.name));
    return support::err(request_error(
        RunRequestError::Kind::MissingInput,
        fmt::format("missing required input {} of type tensor({}) in input_feed (provided: [{}])",
                    support::debug_str(input.name), onnx_type_name(input.element_type), fmt::join(provided, ", "))));
  }
  return support::ok;
}

support::Result<std::vector<NamedOutput>, RunError> SessionHandle::run(
    const std::optional<std::vector<std::string>>& output_names, std::vector<NamedTensor> feed) {
  OutputSelection selection = DOVRA_TRY(select_outputs(output_names));
  for (const NamedTensor& entry : feed) DOVRA_TRY(check_feed_name(entry.name));
  DOVRA_TRY(check_feed_complete(feed));
  return run(selection, std::move(feed));
}

// The selected results, each moved out once; an output selected twice is
// refused.
template <class Named, class T>
support::Result<std::vector<Named>, RunError> pick_outputs(const OutputSelection& selection,
                                                           const std::vector<IoMeta>& outputs, std::vector<T> results) {
  std::vector<std::optional<T>> slots;
  slots.reserve(results.size());
  for (T& t : results) slots.emplace_back(std::move(t));
  std::vector<Named> out;
  out.reserve(selection.positions.size());
  for (size_t position : selection.positions) {
    const std::string& name = outputs[position].name;
    if (!slots[position])
      return support::err(request_error(
          RunRequestError::Kind::DuplicateOutput,
          fmt::format("output {} was requested more than once; request each output at most once", support::debug_str(name))));
    out.push_back({name, std::move(*slots[position])});
    slots[position].reset();
  }
  return out;
}

support::Result<std::vector<NamedOutput>, RunError> SessionHandle::run(const OutputSelection& selection,
                                                                       std::vector<NamedTensor> feed) {
  std::vector<Tensor> results;
  {
    auto guard = session_.lock();
    if (!guard)
      return support::err(request_error(RunRequestError::Kind::MutexPoisoned, std::string(kSessionMutexPoisoned)));
    auto ran = (**guard)->run(feed);
    if (!ran) return support::err(RunError{std::move(ran).error()});
    results = std::move(ran).value();
  }
  return pick_outputs<NamedOutput>(selection, outputs_, std::move(results));
}

support::Result<std::vector<NamedValue>, RunError> SessionHandle::run_values(const OutputSelection& selection,
                                                                             std::vector<NamedTensor> feed,
                                                                             std::vector<NamedSequence> sequences) {
  std::vector<RuntimeValue> results;
  {
    auto guard = session_.lock();
    if (!guard)
      return support::err(request_error(RunRequestError::Kind::MutexPoisoned, std::string(kSessionMutexPoisoned)));
    auto ran = (**guard)->run_values(feed, sequences);
    if (!ran) return support::err(RunError{std::move(ran).error()});
    results = std::move(ran).value();
  }
  return pick_outputs<NamedValue>(selection, outputs_, std::move(results));
}

std::optional<ModelMetadataRecord> SessionHandle::metadata() {
  auto guard = session_.lock();
  if (!guard) return std::nullopt;
  return (**guard)->metadata();
}

}  // namespace dovra::session
