#include "dovra-support/memory_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace dovra::support {
namespace fs = std::filesystem;

namespace {

// Limits at or above 2^50 are the kernel's "unlimited" sentinels in disguise.
constexpr uint64_t kMaxPlausibleLimit = (uint64_t{1} << 50) - 1;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::optional<uint64_t> limit_file_value(const fs::path& file) {
  std::optional<std::string> text = read_text(file);
  if (!text) return std::nullopt;
  std::string_view value = trim(*text);
  if (value == "max") return std::nullopt;
  std::optional<uint64_t> bytes = parse_byte_count(value);
  if (!bytes || *bytes < 1 || *bytes > kMaxPlausibleLimit) return std::nullopt;
  return bytes;
}

// The smaller of the v2 and v1 limit files of one directory.
std::optional<uint64_t> directory_limit(const fs::path& dir) {
  std::optional<uint64_t> v2 = limit_file_value(dir / "memory.max");
  std::optional<uint64_t> v1 = limit_file_value(dir / "memory.limit_in_bytes");
  if (v2 && v1) return std::min(*v2, *v1);
  return v2 ? v2 : v1;
}

void fold_min(std::optional<uint64_t>& running, std::optional<uint64_t> found) {
  if (found) running = running ? std::min(*running, *found) : *found;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Folds in the limits of the hierarchy a /proc/self/cgroup line names: its
// base directory and every directory down the group's path.
void fold_cgroup_line(std::string_view line, const fs::path& cgroup_root, std::optional<uint64_t>& running) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t c1 = line.find(':');
  if (c1 == std::string_view::npos) return;
  size_t c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return;
  std::string_view id = line.substr(0, c1);
  std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
  std::string_view path = line.substr(c2 + 1);

  fs::path dir;
  if (id == "0" && controllers.empty()) {
    dir = cgroup_root;
  } else {
    std::vector<std::string_view> names = split(controllers, ',');
    if (std::find(names.begin(), names.end(), "memory") == names.end()) return;
    dir = cgroup_root / "memory";
  }
  fold_min(running, directory_limit(dir));
  for (std::string_view component : split(path, '/')) {
    if (component.empty()) continue;
    dir /= fs::path(std::string(component));
    fold_min(running, directory_limit(dir));
  }
}

std::optional<uint64_t> resource_limit(int resource) {
  struct rlimit limit {};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

std::optional<uint64_t> parse_byte_count(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, uint64_t(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> cgroup_memory_limit(const fs::path& root) {
  fs::path cgroup_root = root / "sys" / "fs" / "cgroup";
  std::optional<uint64_t> running;
  std::string table = read_text(root / "proc" / "self" / "cgroup").value_or("");
  for (std::string_view line : split(table, '\n')) fold_cgroup_line(line, cgroup_root, running);
  // The roots themselves, for containers whose own group is not listed.
  fold_min(running, directory_limit(cgroup_root));
  fold_min(running, directory_limit(cgroup_root / "memory"));
  return running;
}

std::optional<uint64_t> meminfo_field_bytes(const fs::path& root, std::string_view key) {
  std::optional<std::string> text = read_text(root / "proc" / "meminfo");
  if (!text) return std::nullopt;
  for (std::string_view line : split(*text, '\n')) {
    if (!line.starts_with(key)) continue;
    std::istringstream words{std::string(line)};
    std::string first, second;
    if (!(words >> first >> second)) return std::nullopt;
    std::optional<uint64_t> kib = parse_byte_count(second);
    if (!kib) return std::nullopt;
    if (*kib >= (uint64_t{1} << 54)) return std::numeric_limits<uint64_t>::max();
    return *kib << 10;
  }
  return std::nullopt;
}

std::optional<uint64_t> process_memory_limit() {
  std::optional<uint64_t> limit = resource_limit(RLIMIT_AS);
  fold_min(limit, resource_limit(RLIMIT_DATA));
  fold_min(limit, cgroup_memory_limit("/"));
  fold_min(limit, meminfo_field_bytes("/", "MemTotal:"));
  return limit;
}

}  // namespace dovra::support
