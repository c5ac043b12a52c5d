// Opening one candidate file and checking that it offers API level 29.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "dovra-support/utf8.hpp"
#include "talvo-runtime-config/ort_library.hpp"

namespace talvo::runtime_config {

namespace {

std::string loader_error_text() {
  const char* text = dlerror();
  return text != nullptr ? text : "dlopen failed, but system did not report the error";
}

std::string shown(const RawPath& path) { return dovra::support::lossy_utf8(path); }

// The level a version text implies: "1.N..." gives N.
std::optional<uint32_t> level_from_version(const std::string& version) {
  size_t first = version.find('.');
  if (first == std::string::npos || version.substr(0, first) != "1") return std::nullopt;
  size_t second = version.find('.', first + 1);
  std::string minor = version.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                            : second - first - 1);
  if (!minor.empty() && minor[0] == '+') minor.erase(0, 1);
  if (minor.empty() || minor.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : minor) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

RawPath resolved_path(const RawPath& path, void* symbol) {
  if (path.find('/') != std::string::npos) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) != nullptr) return buffer;
    return path;
  }
  Dl_info info{};
  if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0')
    return info.dli_fname;
  return path;
}

}  // namespace

std::string api_mismatch_message(const std::string& path, const std::string& provenance,
                                 const std::string& version, std::optional<uint32_t> level) {
  return fmt::format(
      "ONNX Runtime API version mismatch: loaded {} ({}), ORT version {}, API {}; talvo was built "
      "against API {} (ORT 1.29.x). Fix: set TALVO_ORT_LIB to the full path of an ORT 1.29 library, "
      "set TALVO_ORT_LIB_DIR to its containing directory, activate the conda environment that "
      "contains ORT 1.29 and put its library directory first on PATH/LD_LIBRARY_PATH/"
      "DYLD_LIBRARY_PATH, or install the onnxruntime Python package (1.29 or newer) into the "
      "Python environment this process runs in.",
      path, provenance, version, level ? std::to_string(*level) : "unknown", kOrtApiLevel);
}

std::variant<LoadedOrtLibrary, std::string> probe_candidate(const LibraryCandidate& candidate) {
  dlerror();
  void* handle = dlopen(candidate.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return fmt::format("{} ({})", shown(candidate.path), loader_error_text());
  dlerror();
  void* symbol = dlsym(handle, "OrtGetApiBase");
  if (symbol == nullptr) {
    std::string message =
        fmt::format("{} is not an ONNX Runtime library ({})", shown(candidate.path), loader_error_text());
    dlclose(handle);
    return message;
  }
  auto get_api_base = reinterpret_cast<OrtGetApiBaseFn>(symbol);
  const OrtApiBase* base = get_api_base();
  if (base == nullptr) {
    dlclose(handle);
    return fmt::format("{} returned a null OrtApiBase", shown(candidate.path));
  }
  const char* version_text = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  std::string version = version_text != nullptr ? dovra::support::lossy_utf8(version_text) : "unknown";
  std::optional<uint32_t> level;
  if (base->GetApi != nullptr)
    level = base->GetApi(kOrtApiLevel) != nullptr ? std::optional<uint32_t>(kOrtApiLevel)
                                                  : level_from_version(version);
  RawPath path = resolved_path(candidate.path, symbol);
  if (level != kOrtApiLevel) {
    std::string message = api_mismatch_message(shown(path), candidate.provenance, version, level);
    dlclose(handle);
    return message;
  }
  return LoadedOrtLibrary{path, candidate.provenance, version, kOrtApiLevel, get_api_base, handle,
                          candidate.announce};
}

std::string library_success_line(const LoadedOrtLibrary& library) {
  return fmt::format(
      "talvo: loaded ONNX Runtime support library {} (API {}) from {} ({}); this does not select "
      "the decode backend",
      library.ort_version, library.api_level, shown(library.path), library.provenance);
}

}  // namespace talvo::runtime_config
