// The bytes behind a loaded model's initializers.
//
// Inline payloads are held as `TensorData`; external data files are mapped
// once each, read-only, and every external initializer is a window into its
// file's mapping. Views handed out keep their mapping alive, and the store is
// shared by reference counting, so weights are never copied at load time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dovra-ir/ids.hpp"
#include "dovra-ir/records.hpp"
#include "dovra-loader/load_error.hpp"
#include "dovra-support/bytes.hpp"
#include "dovra-support/mapped_file.hpp"
#include "dovra-support/result.hpp"

namespace dovra::loader {

// One mapped file. Region ids are unique for the life of the process, so a
// lazy weight handle can never name another store's region by accident.
struct MappedRegion {
  std::shared_ptr<const support::MappedFile> file;
  uint64_t id = 0;
  uint64_t length() const { return file->size(); }
};

// Where an external initializer's bytes lie, for lazy weight handles.
struct ExternalWindow {
  uint64_t region_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  friend bool operator==(const ExternalWindow&, const ExternalWindow&) = default;
};

// Who asks for a file to be mapped, so a refusal can name it.
struct FileRequest {
  std::string_view initializer;    // the initializer's name
  std::string_view location;       // as the model writes it
  std::string_view real_model_dir; // the model directory, symbolic links resolved
};

class WeightStore {
 public:
  WeightStore() = default;
  WeightStore(WeightStore&&) = default;
  WeightStore& operator=(WeightStore&&) = default;
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;

  // Maps the file at `resolved_path` unless it is mapped already. The file
  // that was opened must lie inside the model directory once symbolic links
  // are followed.
  support::Result<void, LoadError> map_file(const std::string& resolved_path,
                                            const FileRequest& request);
  // The mapped file behind a resolved path, or null.
  const MappedRegion* find_region(std::string_view resolved_path) const;

  // The bytes of an entry: an inline payload, or its window of a mapping.
  std::optional<support::Bytes> initializer_bytes(const ir::InitializerData& entry) const;
  std::optional<ExternalWindow> external_window(const ir::InitializerData& entry) const;
  // The whole mapping of a region, or its window [offset, offset + length).
  std::optional<support::Bytes> region(uint64_t region_id) const;
  std::optional<support::Bytes> region_window(uint64_t region_id, uint64_t offset,
                                              uint64_t length) const;

  const std::unordered_map<ir::ValueId, ir::InitializerData>& initializers() const {
    return initializers_;
  }
  size_t region_count() const { return regions_.size(); }
  // A later entry under the same id (two initializers of one name) wins.
  void insert(ir::ValueId id, ir::InitializerData entry) {
    initializers_.insert_or_assign(id, std::move(entry));
  }

 private:
  const MappedRegion* find_region_by_id(uint64_t region_id) const;

  std::unordered_map<ir::ValueId, ir::InitializerData> initializers_;
  // Keyed by the path with repeated separators and interior "." removed, so
  // spellings of one path share one mapping.
  std::unordered_map<std::string, MappedRegion> regions_;
};

// A path compared component by component: "a//b/./c/" and "a/b/c" agree.
std::string region_key(std::string_view path);

// Lets tests reach the end of the region-id space without mapping 2^64 files.
void set_next_region_id_for_testing(uint64_t next);

}  // namespace dovra::loader
