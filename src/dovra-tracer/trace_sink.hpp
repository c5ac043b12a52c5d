// Trace sinks and the process-wide sink slot.
//
// Nothing in the runtime installs or enables a sink by itself; profiling
// tools and tests do, through `install_global_sink` and `set_enabled`.
// Callers test for an enabled sink before they build names or fields, so
// tracing costs one flag test when it is off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dovra-tracer/phase_fields.hpp"

namespace dovra::tracer {

struct TraceEvent {
  std::string name;
  std::string category;
  uint64_t ts_us = 0;
  std::optional<uint64_t> dur_us;
  uint64_t pid = 0;
  uint64_t tid = 0;
  std::optional<PhaseFields> args;
};

class TraceWriter {
 public:
  virtual ~TraceWriter() = default;
  virtual void write(const TraceEvent& event) = 0;
  // Pushes buffered events out; true on success.
  virtual bool flush() = 0;
};

// Drops every event.
class DiscardWriter final : public TraceWriter {
 public:
  void write(const TraceEvent&) override {}
  bool flush() override { return true; }
};

class TraceSink {
 public:
  // A disabled sink with a discard writer and the next sink id.
  static std::shared_ptr<TraceSink> create();

  const std::shared_ptr<TraceWriter>& writer() const { return writer_; }
  uint64_t id() const { return id_; }
  uint32_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point start() const { return start_; }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  void set_enabled(bool on) { enabled_.store(on, std::memory_order_release); }
  // Replaces the writer; only before the sink is shared with other threads.
  void set_writer(std::shared_ptr<TraceWriter> writer) { writer_ = std::move(writer); }

 private:
  TraceSink() = default;
  std::shared_ptr<TraceWriter> writer_;
  uint64_t id_ = 0;
  uint32_t pid_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> enabled_{false};
};

// The sink in the process-wide slot, if any; no lock when none was installed.
std::shared_ptr<TraceSink> global_sink();
// Whether the process-wide slot holds a sink: one atomic load, for callers
// that would otherwise build a record's name for nothing.
bool global_sink_installed();
// Puts a sink into the process-wide slot (null empties it).
void install_global_sink(std::shared_ptr<TraceSink> sink);

// The calling thread's number: 0 for the first thread that asks, then 1, ...
uint64_t thread_number();
// Now on the monotonic clock in microseconds; 0 when the clock can't be read.
uint64_t monotonic_micros();

}  // namespace dovra::tracer
