// A made-up machine for topology and placement tests: a temporary directory
// standing in for "/", holding only the sysfs files a test writes, so two NUMA
// nodes and SMT siblings can be tested on a one-node build machine.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dovra-ep-cpu/task_runtime/topology.hpp"

namespace dovra::ep_cpu::testing {

using task_runtime::CpuList;

class FakeCpuMachine {
 public:
  FakeCpuMachine() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("dovra-fake-cpus-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "sys/devices/system/cpu");
  }
  ~FakeCpuMachine() { std::filesystem::remove_all(root_); }
  FakeCpuMachine(const FakeCpuMachine&) = delete;
  FakeCpuMachine& operator=(const FakeCpuMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes `text` to the file at `relative` below the root.
  FakeCpuMachine& file(const std::string& relative, const std::string& text) {
    std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return *this;
  }

  // A directory below the root (a CPU without topology files, say).
  FakeCpuMachine& dir(const std::string& relative) {
    std::filesystem::create_directories(root_ / relative);
    return *this;
  }

  // CPU n whose core_cpus_list holds `siblings`.
  FakeCpuMachine& cpu(uint64_t n, const std::string& siblings) {
    return file(fmt::format("sys/devices/system/cpu/cpu{}/topology/core_cpus_list", n),
                siblings + "\n");
  }

  // Every CPU of every core, each listing its core's CPUs as siblings.
  FakeCpuMachine& cores(const std::vector<CpuList>& cores) {
    for (const CpuList& core : cores)
      for (uint64_t n : core) cpu(n, fmt::format("{}", fmt::join(core, ",")));
    return *this;
  }

  // NUMA node k whose cpulist holds `cpulist`.
  FakeCpuMachine& node(uint64_t k, const std::string& cpulist) {
    return file(fmt::format("sys/devices/system/node/node{}/cpulist", k), cpulist + "\n");
  }

 private:
  std::filesystem::path root_;
};

// CPUs first..last inclusive.
inline CpuList cpu_range(uint64_t first, uint64_t last) {
  CpuList out;
  for (uint64_t c = first; c <= last; ++c) out.push_back(c);
  return out;
}

// `count` cores of `threads` siblings each, numbered as Linux numbers SMT
// machines: core i holds CPUs i, i + count, i + 2*count, ...
inline std::vector<CpuList> smt_cores(uint64_t count, uint64_t threads) {
  std::vector<CpuList> cores(count);
  for (uint64_t t = 0; t < threads; ++t)
    for (uint64_t i = 0; i < count; ++i) cores[i].push_back(i + t * count);
  return cores;
}

}  // namespace dovra::ep_cpu::testing
