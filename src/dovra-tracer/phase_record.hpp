// Phase records: a named piece of work, its fields, and the event handed to
// the sink when it ends.
//
// A record opened on an enabled sink is open until it is submitted or
// dropped (so error paths submit it too); one opened on a disabled sink is
// inert and every operation on it does nothing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include "dovra-tracer/phase_fields.hpp"
#include "dovra-tracer/trace_sink.hpp"

namespace dovra::tracer {

// What a record shares with its thread's context stack.
struct PhaseState {
  std::mutex mutex;
  PhaseFields fields;
};

class PhaseRecord {
 public:
  static PhaseRecord open(const std::shared_ptr<TraceSink>& sink, std::string name,
                          std::string category,
                          std::optional<std::source_location> source = std::source_location::current());

  PhaseRecord(PhaseRecord&& other) noexcept;
  PhaseRecord& operator=(PhaseRecord&& other) noexcept;
  PhaseRecord(const PhaseRecord&) = delete;
  PhaseRecord& operator=(const PhaseRecord&) = delete;
  ~PhaseRecord();

  bool is_open() const { return sink_ != nullptr; }
  const std::string& name() const { return name_; }

  void set_fields(PhaseFields fields);
  void merge_fields(const PhaseFields& fields);
  // Finishes the record: at most one event per record.
  void submit();

 private:
  PhaseRecord() = default;
  std::string name_;
  std::string category_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<TraceSink> sink_;
  std::shared_ptr<PhaseState> state_;
  std::optional<std::source_location> source_;
};

inline void submit_phase_record(PhaseRecord& record) { record.submit(); }

// Opens a record on the process-wide sink; none without an enabled sink.
std::optional<PhaseRecord> open_phase_record(
    std::string name, std::string category,
    std::source_location source = std::source_location::current());

// The most recent record of this thread that is still alive.
std::shared_ptr<PhaseState> current_phase();

}  // namespace dovra::tracer
