#include "dovra-support/event.hpp"

#include <mutex>
#include <utility>

namespace dovra::support {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<EventSubscriber> subscriber;
};

Slot& slot() {
  static Slot s;
  return s;
}

// A copy of the installed subscriber, so delivery runs without the lock and a
// subscriber may emit or reinstall from inside its handler.
std::shared_ptr<EventSubscriber> current() {
  std::lock_guard guard(slot().mutex);
  return slot().subscriber;
}

}  // namespace

const std::string* Event::field(std::string_view name) const {
  for (const EventField& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::shared_ptr<EventSubscriber> set_event_subscriber(std::shared_ptr<EventSubscriber> subscriber) {
  std::lock_guard guard(slot().mutex);
  return std::exchange(slot().subscriber, std::move(subscriber));
}

bool event_enabled(EventLevel level, std::string_view target) {
  std::shared_ptr<EventSubscriber> s = current();
  return s && s->enabled(level, target);
}

void emit_event(const Event& event) {
  std::shared_ptr<EventSubscriber> s = current();
  if (s && s->enabled(event.level, event.target)) s->on_event(event);
}

}  // namespace dovra::support
