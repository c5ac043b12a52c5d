// Creating sessions: the walk over provider alternatives shared by creation
// from a model file and from model bytes.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "dovra-support/ascii.hpp"
#include "talvo-ort/log.hpp"
#include "dovra-support/utf8.hpp"
#include "onnx-std/convert.hpp"
#include "talvo-ort/session/session.hpp"
#include "talvo-ort/session/session_options.hpp"

namespace talvo::ort {

namespace {

constexpr const char* kSessionCreateTarget = "talvo_ort::session";

using Attempt = std::function<OrtResult<OrtSession*>(OrtSessionOptions*)>;

void warn_create(std::string message) {
  log_event(EventLevel::Warn, kSessionCreateTarget, std::move(message));
}

void note_failure(std::vector<ProviderFailure>& failures, const std::string& provider, const OrtError& error) {
  for (const auto& f : failures)
    if (f.provider == provider) return;
  failures.push_back({provider, error.display()});
}

struct WalkResult {
  OrtSession* session = nullptr;
  OrtSessionConfig config;
  bool fallback = false;
  std::vector<ProviderFailure> failures;
};

// Tries the alternatives in order (for both creations). With
// `stop_on_unusable`, a failing attempt that holds an unrecognised or
// invalid entry ends the walk with its error at once.
OrtResult<WalkResult> walk_alternatives(const OrtEnvironment& environment, const OrtSessionConfig& request,
                                        const Attempt& attempt, bool stop_on_unusable) {
  std::vector<ProviderAlternative> alternatives = provider_alternatives(request);
  std::vector<ProviderFailure> failures;
  std::optional<OrtError> last;
  size_t i = 0;
  while (i < alternatives.size()) {
    ProviderAlternative& alt = alternatives[i];
    if (alt.providers.empty()) {
      ++i;
      continue;
    }
    OrtSessionConfig config = config_for_alternative(request, alt);
    std::vector<ResolvedProvider> tried = alt.providers;
    auto options = create_session_options(environment, config);
    std::optional<OptionsFailure> failure;
    if (options) {
      auto session = attempt(options->get());
      if (session) return WalkResult{*session, std::move(config), alt.fallback, std::move(failures)};
      failure = OptionsFailure{std::move(session).error(), std::nullopt, 0};
    } else {
      failure = std::move(options).error();
    }
    bool unusable = std::any_of(tried.begin(), tried.end(), [](const ResolvedProvider& p) { return p.unusable(); });
    if (stop_on_unusable && unusable) return err(std::move(failure->error));
    if (failure->provider) {
      const std::string& name = *failure->provider;
      warn_create(fmt::format("ORT session creation failed while appending execution provider {} (position {}) in requested "
                       "chain {}; removing only that provider and retrying the remaining explicitly requested "
                       "alternatives: {}",
                       name, failure->position + 1, format_provider_chain(tried), failure->error.display()));
      note_failure(failures, name, failure->error);
      remove_provider_from_alternatives(alternatives, i, name);
      last = std::move(failure->error);
      if (alternatives[i].providers.empty()) ++i;
      continue;
    }
    size_t next = i + 1;
    while (next < alternatives.size() && alternatives[next].providers.empty()) ++next;
    if (next == alternatives.size()) {
      last = std::move(failure->error);
      break;
    }
    warn_create(fmt::format("ORT session creation failed for requested execution provider chain {}; trying the next "
                     "explicitly requested provider alternative: {}",
                     format_provider_chain(tried), failure->error.display()));
    if (tried.front().requested_name != alternatives[next].providers.front().requested_name)
      note_failure(failures, tried.front().requested_name, failure->error);
    last = std::move(failure->error);
    i = next;
  }
  if (last) return err(std::move(*last));
  return err(OrtError::invalid_argument("no execution provider was available to try"));
}

bool is_textproto(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string_view file = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = file.find_last_of('.');
  return dot != std::string_view::npos && dot != 0 && dovra::support::ascii_iequals(file.substr(dot + 1), "textproto");
}

OrtResult<std::vector<uint8_t>> converted_textproto(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof())
    return err(OrtError{OrtError::Io{{std::errc::io_error, fmt::format("failed to read {}", path)}}});
  auto bytes = dovra::onnx_std::convert_textproto_model(text);
  if (!bytes)
    return err(OrtError::invalid_argument(fmt::format("failed to convert textproto model {}: {}",
                                                      dovra::support::lossy_utf8(path), bytes.error().display())));
  return std::move(*bytes);
}

}  // namespace

OrtResult<SharedSession> create_session_from_path(const OrtEnvironment& environment, const std::string& model_path,
                                                  OrtSessionConfig config) {
  std::string shown = dovra::support::lossy_utf8(model_path);
  struct stat st{};
  if (stat(model_path.c_str(), &st) != 0)
    return err(OrtError{OrtError::Io{{std::errc::no_such_file_or_directory, "Model file not found: " + shown}}});
  std::optional<std::vector<uint8_t>> converted;
  if (is_textproto(model_path)) converted = DOVRA_TRY(converted_textproto(model_path));
  // The path reaches ONNX Runtime as its own bytes, not a text rendering.
  if (has_nul(model_path)) return err(OrtError::invalid_argument("model path contains NUL"));
  const OrtApi* table = DOVRA_TRY(ort_api());
  Attempt attempt = [&](OrtSessionOptions* options) -> OrtResult<OrtSession*> {
    OrtSession* session = nullptr;
    if (converted) {
      auto create = DOVRA_TRY(require(table, api::CreateSessionFromArray));
      DOVRA_TRY(ort_status_to_result(create(environment.env(), converted->data(), converted->size(), options, &session)));
    } else {
      auto create = DOVRA_TRY(require(table, api::CreateSession));
      DOVRA_TRY(ort_status_to_result(create(environment.env(), model_path.c_str(), options, &session)));
    }
    return session;
  };
  WalkResult walked = DOVRA_TRY(walk_alternatives(environment, config, attempt, false));
  log_event(EventLevel::Info, kSessionCreateTarget, fmt::format("Loading model: {}", shown));
  return finish_session(walked.session, shown, walked.config, walked.fallback, std::move(walked.failures));
}

OrtResult<SharedSession> create_session_from_memory(const OrtEnvironment& environment, std::string label,
                                                    const uint8_t* model, size_t model_size,
                                                    const std::vector<ExternalInitializerFile>& external_initializers,
                                                    OrtSessionConfig config) {
  const OrtApi* table = DOVRA_TRY(ort_api());
  Attempt attempt = [&](OrtSessionOptions* options) -> OrtResult<OrtSession*> {
    if (!external_initializers.empty()) {
      auto add = DOVRA_TRY(require(table, api::AddExternalInitializersFromFilesInMemory));
      std::vector<const char*> names;
      std::vector<char*> buffers;
      std::vector<size_t> lengths;
      for (const auto& file : external_initializers) {
        if (has_nul(file.file_name))
          return err(OrtError::invalid_argument(
              fmt::format("external initializer file name contains NUL: {}", file.file_name)));
        names.push_back(file.file_name.c_str());
        buffers.push_back(reinterpret_cast<char*>(const_cast<uint8_t*>(file.bytes.data())));
        lengths.push_back(file.bytes.size());
      }
      DOVRA_TRY(ort_status_to_result(add(options, names.data(), buffers.data(), lengths.data(), names.size())));
    }
    auto create = DOVRA_TRY(require(table, api::CreateSessionFromArray));
    OrtSession* session = nullptr;
    DOVRA_TRY(ort_status_to_result(create(environment.env(), model, model_size, options, &session)));
    return session;
  };
  WalkResult walked = DOVRA_TRY(walk_alternatives(environment, config, attempt, true));
  log_event(EventLevel::Info, kSessionCreateTarget, fmt::format("Loading in-memory model: {}", label));
  return finish_session(walked.session, std::move(label), walked.config, walked.fallback, std::move(walked.failures));
}

}  // namespace talvo::ort
