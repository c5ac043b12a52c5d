// Collects the structured events raised while it is installed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "dovra-support/events.hpp"

namespace talvo::ort::testing {

class EventCapture {
 public:
  EventCapture() : sink_(std::make_shared<Sink>()) { previous_ = dovra::support::install_event_sink(sink_); }
  ~EventCapture() { dovra::support::install_event_sink(previous_); }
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
  struct Sink : dovra::support::EventSink {
    bool enabled(dovra::support::EventLevel, std::string_view) const override { return true; }
    void emit(const dovra::support::Event& e) override {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
    }
    mutable std::mutex mutex;
    std::vector<dovra::support::Event> events;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<dovra::support::EventSink> previous_;
};

}  // namespace talvo::ort::testing
