#include "talvo-ort/session/api.hpp"

#include <atomic>

#include <fmt/format.h>

#include "dovra-support/utf8.hpp"
#include "talvo-runtime-config/ort_library.hpp"

namespace talvo::ort {

namespace {

std::atomic<const OrtApi*> api_override{nullptr};

}  // namespace

void set_ort_api_override(const OrtApi* table) { api_override.store(table, std::memory_order_release); }

std::string api_version_mismatch_text() {
  using runtime_config::OrtLibrary;
  auto path = OrtLibrary::path();
  auto level = OrtLibrary::api_level();
  return fmt::format(
      "ONNX Runtime API version mismatch: loaded {} ({}), ORT version {}, API {}; talvo was built against "
      "API {} (ORT 1.29.x).\nFix: set TALVO_ORT_LIB to the full path of the ORT 1.29 library (for example a "
      "conda env's onnxruntime.dll), set TALVO_ORT_LIB_DIR to its containing directory, activate that conda "
      "env and put its library directory first on PATH/LD_LIBRARY_PATH/DYLD_LIBRARY_PATH, or install the "
      "onnxruntime Python package (1.29 or newer) into the Python environment this process runs in.",
      path ? dovra::support::lossy_utf8(*path) : "<unknown path>",
      OrtLibrary::provenance().value_or("dynamic loader search path"), OrtLibrary::version().value_or("unknown"),
      level ? std::to_string(*level) : "unknown", runtime_config::kOrtApiLevel);
}

OrtResult<const OrtApi*> ort_api() {
  if (const OrtApi* table = api_override.load(std::memory_order_acquire)) return table;
  using runtime_config::OrtLibrary;
  const OrtApiBase* base = OrtLibrary::api_base();
  if (base == nullptr)
    return err(OrtError{OrtError::RuntimeLibrary{
        OrtLibrary::load_error().value_or("Failed to load ONNX Runtime: OrtGetApiBase returned null")}});
  if (base->GetApi == nullptr) return err(OrtError::api_unavailable("GetApi"));
  const OrtApi* table = base->GetApi(runtime_config::kOrtApiLevel);
  if (table == nullptr) return err(OrtError{OrtError::ApiVersionMismatch{api_version_mismatch_text()}});
  return table;
}

OrtResult<void> ort_status_to_result(OrtStatus* status) {
  if (status == nullptr) return ok;
  const OrtApi* table = DOVRA_TRY(ort_api());
  auto get_code = DOVRA_TRY(require(table, api::GetErrorCode));
  auto get_message = DOVRA_TRY(require(table, api::GetErrorMessage));
  OrtErrorCode code = get_code(status);
  const char* text = get_message(status);
  std::string message = text != nullptr ? dovra::support::lossy_utf8(text) : "<no ORT error message>";
  if (auto release = api_member(table, api::ReleaseStatus)) release(status);
  return err(OrtError::runtime(code, std::move(message)));
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

OrtResult<const std::string*> checked_c_string(const std::string& text, std::string_view what) {
  if (has_nul(text)) return err(OrtError::invalid_argument(std::string(what)));
  return &text;
}

}  // namespace talvo::ort
