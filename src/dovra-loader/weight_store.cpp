#include "dovra-loader/weight_store.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "dovra-loader/external_path.hpp"
#include "dovra-loader/lossy_utf8.hpp"

namespace dovra::loader {
namespace {

constexpr uint64_t kMaxWindowEnd = uint64_t{INT64_MAX};

// Process-wide, so ids stay unique across stores and are never reused.
std::atomic<uint64_t> g_next_region_id{1};

std::optional<uint64_t> take_region_id() {
  uint64_t id = g_next_region_id.load();
  do {
    if (id == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  } while (!g_next_region_id.compare_exchange_weak(id, id + 1));
  return id;
}

}  // namespace

void set_next_region_id_for_testing(uint64_t next) { g_next_region_id.store(next); }

std::string region_key(std::string_view path) {
  std::string key;
  if (path.starts_with('/')) key = "/";
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    // A leading "." of a relative path is kept, as it is significant there.
    bool keep_dot = first && start == 2 && part == ".";
    if (part.empty() || (part == "." && !keep_dot)) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += part;
    first = false;
  }
  return key;
}

support::Result<void, LoadError> WeightStore::map_file(const std::string& resolved_path,
                                                       const FileRequest& request) {
  std::string key = region_key(resolved_path);
  if (regions_.contains(key)) return support::ok;
  auto mapped = support::MappedFile::open(resolved_path);
  if (!mapped) {
    if (mapped.error().kind == support::MapFileError::Kind::Open)
      return support::err(LoadError::ExternalDataNotFound{resolved_path});
    if (mapped.error().kind == support::MapFileError::Kind::NotRegular)
      return support::err(LoadError::ExternalDataPath{std::string(request.location), kNotRegularFileRefused});
    return support::err(LoadError::Mmap{std::move(mapped).error().message});
  }
  // The lexical rule cannot see symbolic links; judge the file that was
  // actually opened, so a link planted beside the model cannot expose
  // arbitrary files as weights.
  const std::string& real = (*mapped)->real_path();
  if (!lies_within(real, request.real_model_dir))
    return support::err(LoadError::GraphBuild{fmt::format(
        "external initializer {} location {} resolves to {}, outside the model directory {}",
        request.initializer, request.location, lossy_utf8(real),
        lossy_utf8(request.real_model_dir))});
  auto id = take_region_id();
  if (!id) return support::err(LoadError::Mmap{"external mmap identity space exhausted"});
  regions_.emplace(std::move(key), MappedRegion{std::move(*mapped), *id});
  return support::ok;
}

const MappedRegion* WeightStore::find_region(std::string_view resolved_path) const {
  auto it = regions_.find(region_key(resolved_path));
  return it == regions_.end() ? nullptr : &it->second;
}

const MappedRegion* WeightStore::find_region_by_id(uint64_t region_id) const {
  for (const auto& [key, region] : regions_)
    if (region.id == region_id) return &region;
  return nullptr;
}

std::optional<support::Bytes> WeightStore::initializer_bytes(const ir::InitializerData& entry) const {
  if (const auto* inline_data = entry.inline_data()) return inline_data->data;
  const auto& ext = *entry.external();
  const MappedRegion* region = find_region(ext.path);
  if (region == nullptr) return std::nullopt;
  return region->file->window(ext.offset, ext.length);
}

std::optional<ExternalWindow> WeightStore::external_window(const ir::InitializerData& entry) const {
  const auto* ext = entry.external();
  if (ext == nullptr) return std::nullopt;
  const MappedRegion* region = find_region(ext->path);
  if (region == nullptr || !support::window_fits(ext->offset, ext->length, region->length()) ||
      ext->offset + ext->length > kMaxWindowEnd)
    return std::nullopt;
  return ExternalWindow{region->id, ext->offset, ext->length};
}

std::optional<support::Bytes> WeightStore::region(uint64_t region_id) const {
  const MappedRegion* region = find_region_by_id(region_id);
  if (region == nullptr) return std::nullopt;
  return region->file->bytes();
}

std::optional<support::Bytes> WeightStore::region_window(uint64_t region_id, uint64_t offset,
                                                         uint64_t length) const {
  const MappedRegion* region = find_region_by_id(region_id);
  if (region == nullptr) return std::nullopt;
  return region->file->window(offset, length);
}

}  // namespace dovra::loader
