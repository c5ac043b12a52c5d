#include "dovra-loader/external_path.hpp"

#include <limits.h>
#include <stdlib.h>

namespace dovra::loader {

support::Result<std::string, PathRefusal> resolve_external_data_path(std::string_view model_dir,
                                                                     std::string_view location) {
  if (!location.empty() && location.front() == '/')
    return support::err(PathRefusal{kAbsolutePathRefused});
  size_t start = 0;
  while (start <= location.size()) {
    size_t end = location.find('/', start);
    if (end == std::string_view::npos) end = location.size();
    if (location.substr(start, end - start) == "..")
      return support::err(PathRefusal{kParentTraversalRefused});
    start = end + 1;
  }
  std::string joined(model_dir);
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += location;
  return joined;
}

std::optional<std::string> canonical_model_dir(std::string_view model_dir) {
  std::string dir = model_dir.empty() ? std::string(".") : std::string(model_dir);
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

bool lies_within(std::string_view real_path, std::string_view real_dir) {
  if (real_dir == "/") return real_path.size() > 1 && real_path.front() == '/';
  return real_path.size() > real_dir.size() + 1 && real_path.starts_with(real_dir) &&
         real_path[real_dir.size()] == '/';
}

}  // namespace dovra::loader
