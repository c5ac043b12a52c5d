#include "dovra-support/mapped_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace dovra::support {
namespace {

constexpr uint64_t kMaxMapLength = uint64_t{INT64_MAX};

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

// The failure of the last system call, read before anything can change errno.
MapFileError os_failure(MapFileError::Kind kind) {
  int code = errno;
  return MapFileError{kind, os_error_text(code), code};
}

// The errno mmap gives for a file it cannot map.
MapFileError not_regular() { return MapFileError{MapFileError::Kind::NotRegular, "not a regular file", ENODEV}; }

// Closes the descriptor on every path out of `MappedFile::open`.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// The open descriptor's target as the kernel resolved it, so a later check
// sees the file that was mapped, not whatever the path names by then.
std::string descriptor_path(int fd, const std::string& fallback) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  char* resolved = ::realpath(fallback.c_str(), nullptr);
  if (resolved == nullptr) return fallback;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

Result<size_t, std::string> check_map_length(uint64_t file_size) {
  if (file_size > kMaxMapLength) return err(std::string("memory map length overflows isize"));
  return static_cast<size_t>(file_size);
}

bool window_fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

Result<std::shared_ptr<const MappedFile>, MapFileError> MappedFile::open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err(not_regular());
  // Non-blocking, so that a FIFO swapped in after the check cannot stall the
  // open; without a controlling-terminal side effect for a terminal.
  FdGuard fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (fd.fd < 0) return err(os_failure(MapFileError::Kind::Open));
  if (::fstat(fd.fd, &st) != 0) return err(os_failure(MapFileError::Kind::Map));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err(not_regular());
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;  // opened, but nothing a mapping can hold
    return err(os_failure(MapFileError::Kind::Map));
  }
  auto length = check_map_length(static_cast<uint64_t>(st.st_size));
  if (!length) return err(MapFileError{MapFileError::Kind::Map, std::move(length).error(), EFBIG});
  const uint8_t* data = nullptr;
  if (*length > 0) {
    // Shared and without MAP_POPULATE: pages load on first touch and stay
    // clean page cache the kernel can drop, never private memory.
    void* p = ::mmap(nullptr, *length, PROT_READ, MAP_SHARED, fd.fd, 0);
    if (p == MAP_FAILED) return err(os_failure(MapFileError::Kind::Map));
    data = static_cast<const uint8_t*>(p);
  }
  std::string real = descriptor_path(fd.fd, path);
  return std::shared_ptr<const MappedFile>(new MappedFile(data, *length, std::move(real)));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Bytes MappedFile::bytes() const { return Bytes::borrowed(shared_from_this(), data_, size_); }

std::optional<Bytes> MappedFile::window(uint64_t offset, uint64_t length) const {
  if (!window_fits(offset, length, size_)) return std::nullopt;
  return Bytes::borrowed(shared_from_this(), data_ + offset, static_cast<size_t>(length));
}

}  // namespace dovra::support
