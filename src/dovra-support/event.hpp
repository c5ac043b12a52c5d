// Structured diagnostic events: a target (the emitting module's path), a
// level, a message and named fields, handed to whatever subscriber the host
// installed. Without a subscriber, or when it declines the level, nothing is
// built or delivered; callers check `event_enabled` before formatting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::support {

enum class EventLevel : uint8_t { Error, Warn, Info, Debug, Trace };

// A named field; its value is written in display form.
struct EventField {
  std::string name;
  std::string value;
};

struct Event {
  std::string_view target;  // a static string: subscribers may keep it
  EventLevel level = EventLevel::Info;
  std::string message;
  std::vector<EventField> fields;

  // The field's value, or empty when the event has no such field.
  const std::string* field(std::string_view name) const;
};

class EventSubscriber {
 public:
  virtual ~EventSubscriber() = default;
  virtual bool enabled(EventLevel level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
};

// Installs a subscriber (none to remove it) and returns the previous one.
std::shared_ptr<EventSubscriber> set_event_subscriber(std::shared_ptr<EventSubscriber> subscriber);

bool event_enabled(EventLevel level, std::string_view target);

// Delivers the event when the installed subscriber accepts its level.
void emit_event(const Event& event);

}  // namespace dovra::support
