// How a location string from a model becomes a file path.
//
// Locations come from untrusted model files, so the rule is strict: they are
// relative to the model directory and may not climb out of it, first by their
// text alone (no absolute paths, no ".." components) and then, once the file
// is open, by where symbolic links actually lead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dovra-support/result.hpp"

namespace dovra::loader {

inline constexpr std::string_view kAbsolutePathRefused = "absolute paths are not allowed";
inline constexpr std::string_view kParentTraversalRefused =
    "parent-directory (`..`) traversal is not allowed";
inline constexpr std::string_view kOutsideModelDirRefused =
    "path resolves outside the model directory";
// A FIFO or a device is never opened: it could block the load or act on
// the device.
inline constexpr std::string_view kNotRegularFileRefused = "not a regular file";

// Why a location was refused: one of the fixed texts above.
struct PathRefusal {
  std::string_view reason;
};

// The lexical rule: refuses absolute locations and ".." components, otherwise
// joins `location` to `model_dir` byte for byte (one "/" between them when
// the directory does not end in one). Touches no file.
support::Result<std::string, PathRefusal> resolve_external_data_path(std::string_view model_dir,
                                                                     std::string_view location);

// The model directory with every symbolic link resolved ("." when empty), or
// empty when it cannot be resolved.
std::optional<std::string> canonical_model_dir(std::string_view model_dir);

// Whether the fully resolved `real_path` lies below the fully resolved
// directory `real_dir`.
bool lies_within(std::string_view real_path, std::string_view real_dir);

}  // namespace dovra::loader
