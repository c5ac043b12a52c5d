// A made-up machine: a temporary root directory holding only the platform
// files a test writes (/proc/self/cgroup, limit files, /proc/meminfo).
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace dovra::memory::testing {

class FakeMachine {
 public:
  FakeMachine() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("dovra-fake-machine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~FakeMachine() { std::filesystem::remove_all(root_); }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes `text` to the file at `relative` (e.g. "proc/meminfo").
  FakeMachine& file(const std::string& relative, const std::string& text) {
    std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return *this;
  }

 private:
  std::filesystem::path root_;
};

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace dovra::memory::testing
