#include "talvo-kv/spill_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace talvo::kv {

using dovra::support::err;
using dovra::support::ok;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::atomic<uint64_t> g_tier_counter{0};

std::string os_error(int code) { return std::system_category().message(code); }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// mkdir -p with owner-only permissions for the directories it makes.
SpillResult make_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const std::filesystem::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), kDirMode) == 0) continue;
    int code = errno;
    struct stat st;
    if (code == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return err(os_error(code == EEXIST ? ENOTDIR : code));
  }
  return ok;
}

SpillResult write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    if (w == 0) return err(os_error(EIO));  // a write that stores nothing
    p += w;
    n -= static_cast<size_t>(w);
  }
  return ok;
}

class FileSpillSource final : public SpillSource {
 public:
  FileSpillSource(int fd, uint64_t length) : fd_(fd), length_(length) {}
  uint64_t length() const override { return length_; }
  SpillResult read_exact(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t r = ::read(fd_, out.data() + done, out.size() - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return err(os_error(errno));
      }
      if (r == 0) return err(std::string(kSpillShortRead));
      done += static_cast<size_t>(r);
    }
    return ok;
  }
  dovra::support::Result<bool, std::string> has_more() override {
    uint8_t byte;
    for (;;) {
      ssize_t r = ::read(fd_, &byte, 1);
      if (r >= 0) return r == 1;
      if (errno != EINTR) return err(os_error(errno));
    }
  }

 private:
  int fd_;
  uint64_t length_;
};

}  // namespace

dovra::support::Result<std::unique_ptr<DiskTier>, std::string> DiskTier::create(
    const std::filesystem::path& base) {
  DOVRA_TRY(make_directories(base));
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return err(std::string("system clock is before the Unix epoch"));
  uint64_t nanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  uint64_t counter = g_tier_counter.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path dir =
      base / fmt::format("talvo-kv-{}-{}-{}", static_cast<uint64_t>(::getpid()), nanos, counter);
  if (::mkdir(dir.c_str(), kDirMode) != 0) return err(os_error(errno));
  return std::unique_ptr<DiskTier>(new DiskTier(std::move(dir)));
}

DiskTier::~DiskTier() {
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

const std::filesystem::path* DiskTier::file_of(const KvChunkKey& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second;
}

SpillResult DiskTier::write(const KvChunkKey& key, const KvChunk& chunk) {
  if (!chunk.is_consistent()) return err(std::string("refusing to spill malformed KV payload"));
  auto it = index_.find(key);
  if (it == index_.end())
    it = index_.emplace(key, directory_ / fmt::format("{}.kv", next_file_++)).first;
  Fd file{::open(it->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode)};
  if (file.fd < 0) return err(os_error(errno));
  std::string header = encode_spill_header(chunk);
  DOVRA_TRY(write_all(file.fd, header.data(), header.size()));
  for (const LayerKv& layer : chunk.layers) {
    DOVRA_TRY(write_all(file.fd, layer.key.data(), layer.key.size() * sizeof(float)));
    DOVRA_TRY(write_all(file.fd, layer.value.data(), layer.value.size() * sizeof(float)));
  }
  if (::fsync(file.fd) != 0) return err(os_error(errno));
  int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return err(os_error(errno));
  ++writes_;
  return ok;
}

dovra::support::Result<KvChunk, std::string> read_spill_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return err(os_error(errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return err(os_error(errno));
  FileSpillSource source(file.fd, static_cast<uint64_t>(st.st_size));
  return read_spill_payload(source);
}

dovra::support::Result<KvChunk, std::string> DiskTier::read(const KvChunkKey& key) const {
  const std::filesystem::path* path = file_of(key);
  if (path == nullptr) return err(std::string("cold payload not found"));
  return read_spill_file(*path);
}

SpillResult DiskTier::remove(const KvChunkKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return ok;
  std::filesystem::path path = std::move(it->second);
  index_.erase(it);
  if (::unlink(path.c_str()) != 0) return err(os_error(errno));
  return ok;
}

}  // namespace talvo::kv
