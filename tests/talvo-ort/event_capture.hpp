// Collects the structured events raised while it is installed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "dovra-support/event.hpp"

namespace talvo::ort::testing {

class EventCapture {
 public:
  EventCapture() : sink_(std::make_shared<Sink>()) { previous_ = dovra::support::set_event_subscriber(sink_); }
  ~EventCapture() { dovra::support::set_event_subscriber(previous_); }
  std::vector<dovra::support::Event> events() const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    return sink_->events;
  }
  std::vector<std::string> messages(dovra::support::EventLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.level == level) out.push_back(e.message);
    return out;
  }

 private:
  struct Sink : dovra::support::EventSubscriber {
    bool enabled(dovra::support::EventLevel, std::string_view) const override { return true; }
    void on_event(const dovra::support::Event& e) override {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
    }
    mutable std::mutex mutex;
    std::vector<dovra::support::Event> events;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<dovra::support::EventSubscriber> previous_;
};

}  // namespace talvo::ort::testing
