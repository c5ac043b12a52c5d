// The lossless f32 disk tier: whole KV payloads on disk, one spill file per
// key, read back bit for bit.
//
// Each tier owns a fresh directory "talvo-kv-{pid}-{nanoseconds}-{counter}"
// under the configured base and deletes it with everything in it when it is
// destroyed. Directories are created 0700 and files 0600: the payloads are
// a user's prompts in another form. A key keeps the file "{n}.kv" it was
// first written to for the tier's life.
//
// Not synchronised: the owning store serialises access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "talvo-kv/chunk.hpp"
#include "talvo-kv/spill_format.hpp"

namespace talvo::kv {

class DiskTier {
 public:
  static dovra::support::Result<std::unique_ptr<DiskTier>, std::string> create(
      const std::filesystem::path& base);
  ~DiskTier();
  DiskTier(const DiskTier&) = delete;
  DiskTier& operator=(const DiskTier&) = delete;

  // A failed write keeps the key's index entry; its file may be partial.
  SpillResult write(const KvChunkKey& key, const KvChunk& chunk);
  dovra::support::Result<KvChunk, std::string> read(const KvChunkKey& key) const;
  // Deletes the key's file; a key never written is no error.
  SpillResult remove(const KvChunkKey& key);
  // Successful writes so far (rewrites count again).
  uint64_t count() const { return writes_; }

  const std::filesystem::path& directory() const { return directory_; }
  // The key's file, or none.
  const std::filesystem::path* file_of(const KvChunkKey& key) const;

 private:
  explicit DiskTier(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path directory_;
  std::unordered_map<KvChunkKey, std::filesystem::path> index_;
  uint64_t next_file_ = 0;
  uint64_t writes_ = 0;
};

// Reads a spill file from disk (what `DiskTier::read` does once it has the
// key's path).
dovra::support::Result<KvChunk, std::string> read_spill_file(const std::filesystem::path& path);

}  // namespace talvo::kv
