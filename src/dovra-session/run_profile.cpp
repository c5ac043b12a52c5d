#include "dovra-session/run_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "dovra-session/switches.hpp"
#include "dovra-support/env.hpp"
#include "dovra-support/panic.hpp"

namespace dovra::session {

bool exec_phase_profile_enabled() {
  static const bool on = [] {
    std::optional<std::string> v = support::read_env("DOVRA_EXEC_PHASE_PROFILE");
    return parse_exact_on(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  return on;
}

namespace {

struct SampleList {
  std::mutex mutex;
  std::vector<ExecPhaseSample> samples;
};

SampleList& sample_list() {
  static SampleList list;
  return list;
}

double millis(std::chrono::nanoseconds d) {
  // Whole seconds plus the nanoseconds below them, as the report's readers expect.
  uint64_t ns = static_cast<uint64_t>(d.count());
  return (static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9) * 1000.0;
}

}  // namespace

void record_exec_phase(std::string_view name, uint64_t value) {
  SampleList& list = sample_list();
  std::lock_guard lock(list.mutex);
  list.samples.push_back({std::string(name), value});
}

std::vector<ExecPhaseSample> take_exec_phase_samples() {
  SampleList& list = sample_list();
  std::lock_guard lock(list.mutex);
  return std::exchange(list.samples, {});
}

PhaseSpan::PhaseSpan(std::string_view name) : name_(name) {
  if (exec_phase_profile_enabled()) start_ = std::chrono::steady_clock::now();
}

void PhaseSpan::finish() {
  if (!start_) return;
  auto elapsed = std::chrono::steady_clock::now() - *start_;
  start_.reset();
  record_exec_phase(name_, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

void add_op_sample(OpProfile& profile, const std::string& op_type, std::chrono::nanoseconds elapsed) {
  OpProfileEntry& entry = profile[op_type];
  int64_t sum = 0;
  if (__builtin_add_overflow(entry.total.count(), elapsed.count(), &sum)) support::panic("overflow when adding durations");
  entry.total = std::chrono::nanoseconds(sum);
  entry.calls += 1;
}

void report_op_profile(std::chrono::nanoseconds pass_total, const OpProfile& profile, std::ostream& out) {
  double total_ms = millis(pass_total);
  std::string text = fmt::format("[talvo-profile] node execution: {:.3f} ms\n", total_ms);
  text += "[talvo-profile] op_type,total_ms,percent,calls\n";
  std::vector<const OpProfile::value_type*> rows;
  rows.reserve(profile.size());
  for (const auto& row : profile) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->second.total > b->second.total; });
  for (const auto* row : rows) {
    double ms = millis(row->second.total);
    double percent = total_ms == 0.0 ? 0.0 : ms / total_ms * 100.0;
    text += fmt::format("[talvo-profile] {},{:.3f},{:.2f},{}\n", row->first, ms, percent, row->second.calls);
  }
  out << text << std::flush;
}

}  // namespace dovra::session
