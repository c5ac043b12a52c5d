// Thread identities and owner guards: nesting, refusal, and what a release
// from the wrong thread reports.
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "event_capture.hpp"
#include "talvo-ort/thread_affinity.hpp"

namespace talvo::ort {
namespace {

TEST(ThreadIdentities, DisplayForms) {
  ThreadIdentity w1{"w1", 3}, anon{std::nullopt, 4}, main_thread{"main", 1};
  EXPECT_EQ(anon.display(), "<unnamed> (ThreadId(4))");
  EXPECT_EQ(ThreadIdentity({"w0", 4}).display(), "'w0' (ThreadId(4))");
  ThreadAffinityError e{"IoBinding", "bind_input", &w1, &anon, &main_thread};
  EXPECT_EQ(OrtError{OrtError::ThreadAffinity{e}}.display().rfind(
                "IoBinding is in use by thread 'w1' (ThreadId(3)) and cannot be used by thread <unnamed> "
                "(ThreadId(4)) at the same time (operation `bind_input`; the resource was created on thread "
                "'main' (ThreadId(1))). ORT io bindings, session-derived allocators, and the values bound to "
                "them are not thread-safe",
                0),
            0u);
  EXPECT_EQ(&current_thread_identity(), &current_thread_identity());
}

TEST(OwnerGuards, NestedAccessesFreeOnTheLast) {
  OwnerThread guard("IoBinding");
  {
    auto outer = guard.enter("bind_input");
    ASSERT_TRUE(outer);
    {
      auto inner = guard.enter("bind_output");
      ASSERT_TRUE(inner);
    }
    std::string refused;
    std::thread([&] { refused = guard.enter("clear").error().display(); }).join();
    EXPECT_EQ(refused.rfind("IoBinding is in use by thread", 0), 0u) << "the first access still holds it";
  }
  bool admitted = false;
  std::thread([&] { admitted = static_cast<bool>(guard.enter("clear")); }).join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(guard.handovers(), 1u);
}

TEST(OwnerGuards, SwitchedOffAdmitsEveryone) {
  OwnerThread guard("Session", false);
  auto held = guard.enter("run");
  bool admitted = false;
  std::thread([&] { admitted = static_cast<bool>(guard.enter("run")); }).join();
  EXPECT_TRUE(admitted);
}

TEST(OwnerGuards, ReleasesOnTheWrongThreadReport) {
  testing::EventCapture events;
  OwnerThread guard("Allocator(session device)");
  auto access = guard.enter("allocate tensor");
  ASSERT_TRUE(access);
  ThreadAccess moved(std::move(*access));
  std::thread([&] {
    pthread_setname_np(pthread_self(), "other");
    ThreadAccess stolen(std::move(moved));
  }).join();
  auto errors = events.messages(dovra::support::EventLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cannot be used by thread 'other'"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("(operation `release`;"), std::string::npos);
  bool refused = false;
  std::thread([&] { refused = !guard.enter("clear"); }).join();
  EXPECT_TRUE(refused) << "the holder stays in place";
}

TEST(OwnerGuards, ADuplicateReleaseSaysSo) {
  testing::EventCapture events;
  OwnerThread guard("IoBinding");
  ThreadAccess forged(&guard);
  forged.release();
  auto errors = events.messages(dovra::support::EventLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("IoBinding was released twice: thread ", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace talvo::ort
