// An enabled trace sink in the process-wide slot that keeps every event.
#pragma once

#include <memory>
#include <vector>

#include "dovra-tracer/phase_record.hpp"

namespace dovra::optimizer::testing {

class RecordingWriter final : public tracer::TraceWriter {
 public:
  void write(const tracer::TraceEvent& e) override { events.push_back(e); }
  bool flush() override { return true; }
  std::vector<tracer::TraceEvent> events;
};

// Installs an enabled recording sink for the test's lifetime.
struct GlobalRecording {
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  explicit GlobalRecording(bool enabled = true) {
    auto sink = tracer::TraceSink::create();
    sink->set_writer(writer);
    sink->set_enabled(enabled);
    tracer::install_global_sink(sink);
  }
  ~GlobalRecording() { tracer::install_global_sink(nullptr); }
};

}  // namespace dovra::optimizer::testing
