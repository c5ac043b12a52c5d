// Finding and loading the ONNX Runtime shared library at run time.
//
// The search runs once per process, on the first use of any `OrtLibrary`
// operation, driven by the library-location fields of the runtime
// configuration: TALVO_ORT_LIB alone, else TALVO_ORT_LIB_DIR alone, else the
// conda environment, the Python environment (VIRTUAL_ENV, or the running
// interpreter's prefix when that is unset) and finally the dynamic loader's
// own search. Its outcome, the loaded library or the failure text, never
// changes afterwards; a loaded library is never closed.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "talvo-runtime-config/ort_abi_base.hpp"
#include "talvo-runtime-config/runtime_config.hpp"

namespace talvo::runtime_config {

struct LibraryCandidate {
  RawPath path;
  std::string provenance;
  bool announce = true;
};

struct LoadedOrtLibrary {
  RawPath path;  // resolved
  std::string provenance;
  std::string ort_version;  // "unknown" when the library does not say
  uint32_t api_level = kOrtApiLevel;
  OrtGetApiBaseFn get_api_base = nullptr;
  void* handle = nullptr;  // never closed
  bool announce = true;
};

// Loaded, or the complete failure message.
using OrtLibraryRecord = std::variant<LoadedOrtLibrary, std::string>;

// What the search reads: the configuration's location fields plus the
// prefixes of the running Python interpreter (searched when VIRTUAL_ENV is
// unset, so an environment used without activation is found).
struct LibrarySearchInputs {
  std::optional<RawPath> ort_lib;
  std::optional<RawPath> ort_lib_dir;
  std::optional<RawPath> conda_prefix;
  std::optional<RawPath> virtual_env;
  std::vector<RawPath> interpreter_prefixes;
};

// The process's record, loaded on first use.
class OrtLibrary {
 public:
  // Calls the library's `OrtGetApiBase` again; null when the load failed.
  static const OrtApiBase* api_base();
  static std::optional<std::string> load_error();
  static std::optional<RawPath> path();
  static std::optional<std::string> provenance();
  static std::optional<std::string> version();
  static std::optional<uint32_t> api_level();
  static const OrtLibraryRecord& record();
};

// The search inputs of the process: `config` plus the interpreter prefixes.
LibrarySearchInputs library_search_inputs(const RuntimeConfig& config);

// The prefixes of the running executable when it is a Python interpreter:
// the one its invocation path names and the one of the resolved executable.
std::vector<RawPath> running_interpreter_prefixes();

// The whole search (without the success line).
OrtLibraryRecord load_ort_library(const LibrarySearchInputs& inputs);

// The automatic search's candidates (conda, Python environment), before the
// dynamic loader's bare names, duplicates removed.
std::vector<LibraryCandidate> environment_candidates(const LibrarySearchInputs& inputs);

// Opens and checks one file: the loaded library or the attempt's error text.
std::variant<LoadedOrtLibrary, std::string> probe_candidate(const LibraryCandidate& candidate);

// "talvo: loaded ONNX Runtime support library ..." (without the newline).
std::string library_success_line(const LoadedOrtLibrary& library);

// The version-mismatch text for a library of `level` (empty: unknown).
std::string api_mismatch_message(const std::string& path, const std::string& provenance,
                                 const std::string& version, std::optional<uint32_t> level);

inline constexpr const char* kInterpreterProvenance = "Python interpreter prefix of the running process";

}  // namespace talvo::runtime_config
