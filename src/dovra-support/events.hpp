// Structured diagnostic events: a level, a target (the module path that
// raised it, e.g. "talvo_ort::session"), a message and named fields.
//
// Events go to the sink the host installed in the process-wide slot; with no
// sink they are dropped, and `event_enabled` lets callers skip building them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra::support {

enum class EventLevel { Error, Warn, Info, Debug, Trace };

std::string_view event_level_name(EventLevel level);

struct EventField {
  std::string name;
  std::string value;
};

struct Event {
  EventLevel level = EventLevel::Info;
  std::string target;
  std::string message;
  std::vector<EventField> fields;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual bool enabled(EventLevel level, std::string_view target) const = 0;
  virtual void emit(const Event& event) = 0;
};

// Installs `sink` (null removes it) and returns the previous one.
std::shared_ptr<EventSink> install_event_sink(std::shared_ptr<EventSink> sink);

// Whether an event of this level and target would reach a sink.
bool event_enabled(EventLevel level, std::string_view target);

// Hands the event to the installed sink, if any.
void emit_event(const Event& event);

// Builds and emits one event when it would be seen.
inline void emit_event(EventLevel level, std::string_view target, std::string message,
                       std::vector<EventField> fields = {}) {
  if (!event_enabled(level, target)) return;
  emit_event(Event{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace dovra::support
