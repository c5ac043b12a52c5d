#include <gtest/gtest.h>

#include <vector>

#include "dovra-support/event.hpp"

namespace dovra::support {
namespace {

struct Capture final : EventSubscriber {
  EventLevel most_verbose = EventLevel::Warn;
  std::vector<Event> events;
  bool enabled(EventLevel level, std::string_view) const override { return level <= most_verbose; }
  void on_event(const Event& e) override { events.push_back(e); }
};

TEST(Events, OnlyAcceptedLevelsReachTheSubscriber) {
  auto capture = std::make_shared<Capture>();
  auto previous = set_event_subscriber(capture);
  EXPECT_TRUE(event_enabled(EventLevel::Warn, "x"));
  EXPECT_FALSE(event_enabled(EventLevel::Debug, "x"));
  emit_event({"a::b", EventLevel::Warn, "kept", {{"bytes", "12"}}});
  emit_event({"a::b", EventLevel::Info, "dropped", {}});
  ASSERT_EQ(capture->events.size(), 1u);
  EXPECT_EQ(capture->events[0].target, "a::b");
  EXPECT_EQ(capture->events[0].message, "kept");
  ASSERT_NE(capture->events[0].field("bytes"), nullptr);
  EXPECT_EQ(*capture->events[0].field("bytes"), "12");
  EXPECT_EQ(capture->events[0].field("other"), nullptr);
  EXPECT_EQ(set_event_subscriber(previous), capture);
}

TEST(Events, NothingIsDeliveredWithoutASubscriber) {
  auto previous = set_event_subscriber(nullptr);
  EXPECT_FALSE(event_enabled(EventLevel::Error, "x"));
  emit_event({"x", EventLevel::Error, "nobody listens", {}});
  set_event_subscriber(previous);
}

}  // namespace
}  // namespace dovra::support
