#include "dovra-support/events.hpp"

#include <atomic>
#include <mutex>

namespace dovra::support {

namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<EventSink> sink;
  std::atomic<bool> installed{false};  // lets the common no-sink case skip the lock
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

std::shared_ptr<EventSink> current_sink() {
  SinkSlot& s = slot();
  if (!s.installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sink;
}

}  // namespace

std::string_view event_level_name(EventLevel level) {
  switch (level) {
    case EventLevel::Error: return "ERROR";
    case EventLevel::Warn: return "WARN";
    case EventLevel::Info: return "INFO";
    case EventLevel::Debug: return "DEBUG";
    case EventLevel::Trace: return "TRACE";
  }
  return "INFO";
}

std::shared_ptr<EventSink> install_event_sink(std::shared_ptr<EventSink> sink) {
  SinkSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.installed.store(sink != nullptr, std::memory_order_release);
  std::swap(s.sink, sink);
  return sink;
}

bool event_enabled(EventLevel level, std::string_view target) {
  std::shared_ptr<EventSink> sink = current_sink();
  return sink != nullptr && sink->enabled(level, target);
}

void emit_event(const Event& event) {
  std::shared_ptr<EventSink> sink = current_sink();
  if (sink != nullptr && sink->enabled(event.level, event.target)) sink->emit(event);
}

}  // namespace dovra::support
