// Read-only memory mappings of whole files.
//
// Weight files and provider cache files can be many gigabytes; they are
// mapped, never read, so the operating system loads pages on first touch and
// evicts them under pressure instead of the process holding a private copy.
// A mapping lives as long as any `Bytes` view of it, and is unmapped when the
// last one goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dovra-support/bytes.hpp"
#include "dovra-support/result.hpp"

namespace dovra::support {

struct MapFileError {
  enum class Kind : uint8_t {
    Open,        // the file could not be opened (missing, unreadable, ...)
    Map,         // opened, but its size could not be taken or it could not be mapped
    NotRegular,  // a FIFO, device or socket: refused without being opened for reading
  };
  Kind kind;
  std::string message;
  int os_error = 0;  // the errno behind the failure, 0 when there is none
};

class MappedFile : public std::enable_shared_from_this<MappedFile> {
 public:
  // Opens `path` read-only and maps the whole file, shared and from offset 0,
  // without prefaulting. The file descriptor is closed before returning; the
  // mapping stays valid. An empty file gives an empty mapping. Only regular
  // files are opened: opening a FIFO blocks until a writer comes and opening
  // a device can act on it, so anything else is refused beforehand (and once
  // more on the descriptor, should the path change in between).
  static Result<std::shared_ptr<const MappedFile>, MapFileError> open(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  size_t size() const { return size_; }
  // The path of the file that was actually mapped, with every symbolic link
  // resolved, as the kernel named the open descriptor.
  const std::string& real_path() const { return real_path_; }
  // A view of the whole mapping that keeps it alive.
  Bytes bytes() const;
  // A view of [offset, offset + length), or empty when the window overflows
  // or leaves the mapping.
  std::optional<Bytes> window(uint64_t offset, uint64_t length) const;

 private:
  MappedFile(const uint8_t* data, size_t size, std::string real_path)
      : data_(data), size_(size), real_path_(std::move(real_path)) {}

  const uint8_t* data_;
  size_t size_;
  std::string real_path_;
};

// Mapping lengths are signed sizes to the platform; a larger file is refused
// with "memory map length overflows isize".
Result<size_t, std::string> check_map_length(uint64_t file_size);

// The window [offset, offset + length) if it lies inside `size` bytes.
bool window_fits(uint64_t offset, uint64_t length, uint64_t size);

}  // namespace dovra::support
