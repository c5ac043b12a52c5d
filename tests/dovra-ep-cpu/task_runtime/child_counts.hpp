// Tests that need a process of their own (the decode pools read their thread
// counts once per process) run this test binary again with a gtest filter and
// environment switches, and read back the "name count" lines it prints.
#pragma once

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

namespace dovra::ep_cpu::testing {

// Runs this binary as `env {env} {self} --gtest_filter={filter}` (the decode
// and task thread switches unset first) and collects every line of the form
// "name count"; a non-zero exit fails the calling test.
inline std::map<std::string, uint64_t> run_child_counts(const std::string& env, const std::string& filter) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  EXPECT_GT(len, 0);
  self[len > 0 ? len : 0] = '\0';
  std::string command = fmt::format(
      "env -u TALVO_CPU_DECODE_THREADS -u TALVO_CPU_TASK_THREADS -u TALVO_CPU_DECODE_AFFINITY "
      "-u TALVO_CPU_DECODE_PERSISTENT_POOL {} '{}' --gtest_filter={} 2>/dev/null",
      env, self, filter);
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::map<std::string, uint64_t> counts;
  if (!pipe) return counts;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe)) {
    char name[64];
    unsigned long long n = 0;
    if (std::sscanf(line, "%63s %llu", name, &n) == 2 && std::string(line).find("[") == std::string::npos)
      counts[name] = n;
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return counts;
}

}  // namespace dovra::ep_cpu::testing
