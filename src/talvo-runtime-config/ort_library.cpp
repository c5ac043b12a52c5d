#include "talvo-runtime-config/ort_library.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "dovra-support/utf8.hpp"

namespace talvo::runtime_config {

namespace {

constexpr const char* kFileNames[] = {"libonnxruntime.so.1", "libonnxruntime.so.1.29.0", "libonnxruntime.so"};
constexpr const char* kLoaderProvenance = "dynamic loader default search path";
constexpr const char* kInstallHint =
    "install the onnxruntime Python package (1.29 or newer) into the Python environment this process "
    "runs in.";

RawPath join(const RawPath& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool is_file(const RawPath& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Entry names in the order the directory listing returns them.
std::vector<std::string> list_dir(const RawPath& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(d);
  return names;
}

// "libonnxruntime.so.1.<minor>.<patch>" as (minor, patch).
std::optional<std::pair<uint64_t, uint64_t>> wheel_version(std::string_view name) {
  constexpr std::string_view prefix = "libonnxruntime.so.1.";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  auto minor = number(rest.substr(0, dot));
  auto patch = number(rest.substr(dot + 1));
  if (!minor || !patch) return std::nullopt;
  return std::make_pair(*minor, *patch);
}

void add_fixed_names(std::vector<LibraryCandidate>& out, const RawPath& dir, const std::string& provenance) {
  for (const char* name : kFileNames) {
    RawPath path = join(dir, name);
    if (is_file(path)) out.push_back({path, provenance, true});
  }
}

// The wheel's own file names in a capi directory, highest version first.
void add_wheel_names(std::vector<LibraryCandidate>& out, const RawPath& dir, const std::string& provenance) {
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> found;
  for (const std::string& name : list_dir(dir))
    if (auto v = wheel_version(name); v && is_file(join(dir, name))) found.emplace_back(v->first, v->second, name);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  for (const auto& entry : found) out.push_back({join(dir, std::get<2>(entry)), provenance, true});
}

void add_environment(std::vector<LibraryCandidate>& out, const RawPath& prefix, const std::string& provenance) {
  RawPath lib = join(prefix, "lib");
  add_fixed_names(out, lib, provenance);
  for (const std::string& entry : list_dir(lib)) {
    if (dovra::support::lossy_utf8(entry).rfind("python", 0) != 0) continue;
    RawPath capi = join(join(join(join(lib, entry), "site-packages"), "onnxruntime"), "capi");
    add_fixed_names(out, capi, provenance);
    add_wheel_names(out, capi, provenance);
  }
}

std::string canonical_key(const RawPath& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

std::string attempt_list(const std::vector<std::string>& attempts) {
  return fmt::format("{}", fmt::join(attempts, "\n- "));
}

std::string explicit_failure(const std::vector<std::string>& attempts) {
  return fmt::format(
      "Failed to load ONNX Runtime from explicit runtime selection.\nAttempted:\n- {}\nFix: set "
      "TALVO_ORT_LIB to the full ONNX Runtime library file, set TALVO_ORT_LIB_DIR to its containing "
      "directory, or unset them and ensure the library is discoverable through "
      "PATH/LD_LIBRARY_PATH/DYLD_LIBRARY_PATH.",
      attempt_list(attempts));
}

std::string automatic_failure(const std::vector<std::string>& attempts) {
  return fmt::format(
      "Failed to load ONNX Runtime.\nAttempted:\n- {}\nFix: set TALVO_ORT_LIB to the full library "
      "path, set TALVO_ORT_LIB_DIR to a directory containing {}, activate the conda environment that "
      "contains ONNX Runtime, or {}",
      attempt_list(attempts), kFileNames[0], kInstallHint);
}

// Probes in order; the first success wins, each failure adds an attempt.
std::optional<LoadedOrtLibrary> probe_all(const std::vector<LibraryCandidate>& candidates,
                                          std::vector<std::string>& attempts) {
  for (const LibraryCandidate& candidate : candidates) {
    auto outcome = probe_candidate(candidate);
    if (auto* loaded = std::get_if<LoadedOrtLibrary>(&outcome)) return std::move(*loaded);
    attempts.push_back(fmt::format("{}: {}", candidate.provenance, std::get<std::string>(outcome)));
  }
  return std::nullopt;
}

RawPath lexical_parent(const RawPath& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const RawPath& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// argv[0] of this process, found along PATH when it is a bare name.
std::optional<RawPath> invocation_path() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  if (!std::getline(in, argv0, '\0') || argv0.empty()) return std::nullopt;
  if (argv0.find('/') != std::string::npos) return argv0;
  const char* path_var = getenv("PATH");
  if (path_var == nullptr) return std::nullopt;
  std::string_view dirs(path_var);
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    RawPath candidate = join(RawPath(dirs.substr(0, colon)), argv0);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::vector<RawPath> running_interpreter_prefixes() {
  std::vector<RawPath> prefixes;
  auto add = [&prefixes](const RawPath& exe) {
    if (base_name(exe).rfind("python", 0) != 0) return;
    RawPath prefix = lexical_parent(lexical_parent(exe));
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
  };
  if (auto invoked = invocation_path()) add(*invoked);
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n > 0) add(RawPath(buffer, static_cast<size_t>(n)));
  return prefixes;
}

LibrarySearchInputs library_search_inputs(const RuntimeConfig& config) {
  LibrarySearchInputs inputs{config.ort_lib, config.ort_lib_dir, config.conda_prefix, config.virtual_env, {}};
  if (!config.virtual_env) inputs.interpreter_prefixes = running_interpreter_prefixes();
  return inputs;
}

std::vector<LibraryCandidate> environment_candidates(const LibrarySearchInputs& inputs) {
  std::vector<LibraryCandidate> all;
  if (inputs.conda_prefix) add_environment(all, *inputs.conda_prefix, "active conda environment from CONDA_PREFIX");
  if (inputs.virtual_env) {
    add_environment(all, *inputs.virtual_env, "active Python virtual environment from VIRTUAL_ENV");
  } else {
    for (const RawPath& prefix : inputs.interpreter_prefixes) add_environment(all, prefix, kInterpreterProvenance);
  }
  std::vector<LibraryCandidate> unique;
  std::set<std::string> seen;
  for (LibraryCandidate& candidate : all)
    if (seen.insert(canonical_key(candidate.path)).second) unique.push_back(std::move(candidate));
  return unique;
}

OrtLibraryRecord load_ort_library(const LibrarySearchInputs& inputs) {
  std::vector<std::string> attempts;
  if (inputs.ort_lib || inputs.ort_lib_dir) {
    std::vector<LibraryCandidate> candidates;
    if (inputs.ort_lib) {
      candidates.push_back({*inputs.ort_lib, "TALVO_ORT_LIB", true});
    } else {
      for (const char* name : kFileNames) candidates.push_back({join(*inputs.ort_lib_dir, name), "TALVO_ORT_LIB_DIR", true});
    }
    if (auto loaded = probe_all(candidates, attempts)) return std::move(*loaded);
    return explicit_failure(attempts);
  }
  if (auto loaded = probe_all(environment_candidates(inputs), attempts)) return std::move(*loaded);
  std::vector<LibraryCandidate> bare;
  for (const char* name : kFileNames) bare.push_back({name, kLoaderProvenance, false});
  if (auto loaded = probe_all(bare, attempts)) return std::move(*loaded);
  return automatic_failure(attempts);
}

const OrtLibraryRecord& OrtLibrary::record() {
  static const OrtLibraryRecord record = [] {
    OrtLibraryRecord r = load_ort_library(library_search_inputs(runtime_config()));
    if (auto* loaded = std::get_if<LoadedOrtLibrary>(&r); loaded != nullptr && loaded->announce)
      std::fprintf(stderr, "%s\n", library_success_line(*loaded).c_str());
    return r;
  }();
  return record;
}

const OrtApiBase* OrtLibrary::api_base() {
  const auto* loaded = std::get_if<LoadedOrtLibrary>(&record());
  return loaded != nullptr ? loaded->get_api_base() : nullptr;
}

std::optional<std::string> OrtLibrary::load_error() {
  const auto* error = std::get_if<std::string>(&record());
  return error != nullptr ? std::optional<std::string>(*error) : std::nullopt;
}

std::optional<RawPath> OrtLibrary::path() {
  const auto* loaded = std::get_if<LoadedOrtLibrary>(&record());
  return loaded != nullptr ? std::optional<RawPath>(loaded->path) : std::nullopt;
}

std::optional<std::string> OrtLibrary::provenance() {
  const auto* loaded = std::get_if<LoadedOrtLibrary>(&record());
  return loaded != nullptr ? std::optional<std::string>(loaded->provenance) : std::nullopt;
}

std::optional<std::string> OrtLibrary::version() {
  const auto* loaded = std::get_if<LoadedOrtLibrary>(&record());
  return loaded != nullptr ? std::optional<std::string>(loaded->ort_version) : std::nullopt;
}

std::optional<uint32_t> OrtLibrary::api_level() {
  const auto* loaded = std::get_if<LoadedOrtLibrary>(&record());
  return loaded != nullptr ? std::optional<uint32_t>(loaded->api_level) : std::nullopt;
}

}  // namespace talvo::runtime_config
