#include "talvo-ort/thread_affinity.hpp"

#include <pthread.h>

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "talvo-ort/log.hpp"
#include "dovra-support/text.hpp"

namespace talvo::ort {

namespace {

constexpr const char* kThreadAffinityTarget = "talvo_ort::thread_affinity";

std::atomic<uint64_t> next_thread_id{1};

// Every identity ever made, kept for the life of the process: guards refer
// to identities by address, also after their thread ended.
struct IdentityRegistry {
  std::mutex mutex;
  std::deque<ThreadIdentity> identities;
};

IdentityRegistry& identity_registry() {
  static IdentityRegistry* registry = new IdentityRegistry();  // outlives every thread
  return *registry;
}

const ThreadIdentity* make_identity() {
  char name[64] = {};
  std::optional<std::string> text;
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && name[0] != '\0') text = name;
  IdentityRegistry& registry = identity_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.identities.push_back({text, next_thread_id.fetch_add(1, std::memory_order_relaxed)});
  return &registry.identities.back();
}

void debug_identity(std::string& out, const ThreadIdentity* id) {
  dovra::support::DebugStruct s(out, "ThreadIdentity");
  s.field("name", id != nullptr ? id->name : std::nullopt);
  s.field("id", dovra::support::RawText{fmt::format("ThreadId({})", id != nullptr ? id->id : 0)});
  s.finish();
}

std::string shown(const ThreadIdentity* id) { return id != nullptr ? id->display() : "<unknown>"; }

}  // namespace

std::string ThreadIdentity::display() const {
  if (name) return fmt::format("'{}' (ThreadId({}))", *name, id);
  return fmt::format("<unnamed> (ThreadId({}))", id);
}

const ThreadIdentity& current_thread_identity() {
  thread_local const ThreadIdentity* identity = make_identity();
  return *identity;
}

std::string ThreadAffinityError::display() const {
  return fmt::format(
      "{} is in use by thread {} and cannot be used by thread {} at the same time (operation `{}`; the "
      "resource was created on thread {}). ORT io bindings, session-derived allocators, and the values "
      "bound to them are not thread-safe, so one thread must own the resource for a whole run. Fix: give "
      "each worker thread its own session-derived resources, or serialize the workers so only one is "
      "inside this resource at a time.",
      resource, shown(owner), shown(offender), operation, shown(created_on));
}

std::string ThreadAffinityError::debug() const {
  std::string out = "ThreadAffinityError { resource: " + dovra::support::debug_str(resource) +
                    ", operation: " + dovra::support::debug_str(operation) + ", owner: ";
  debug_identity(out, owner);
  out += ", offender: ";
  debug_identity(out, offender);
  out += ", created_on: ";
  debug_identity(out, created_on);
  out += " }";
  return out;
}

OwnerThread::OwnerThread(const char* resource, bool check)
    : resource_(resource), created_on_(&current_thread_identity()), check_(check) {}

dovra::support::Result<ThreadAccess, OrtError> OwnerThread::enter(const char* operation) {
  if (!check_) return ThreadAccess();
  const ThreadIdentity* me = &current_thread_identity();
  const ThreadIdentity* expected = nullptr;
  if (owner_.compare_exchange_strong(expected, me, std::memory_order_acquire)) {
    depth_.store(1, std::memory_order_relaxed);
    const ThreadIdentity* previous = last_owner_.exchange(me, std::memory_order_relaxed);
    if (previous != nullptr && previous != me) handovers_.fetch_add(1, std::memory_order_relaxed);
    return ThreadAccess(this);
  }
  if (expected == me) {
    depth_.fetch_add(1, std::memory_order_relaxed);
    return ThreadAccess(this);
  }
  return dovra::support::err(
      OrtError{OrtError::ThreadAffinity{ThreadAffinityError{resource_, operation, expected, me, created_on_}}});
}

const ThreadIdentity* OwnerThread::foreign_holder() const {
  const ThreadIdentity* holder = owner_.load(std::memory_order_acquire);
  return holder != &current_thread_identity() ? holder : nullptr;
}

void ThreadAccess::release() {
  if (owner_ == nullptr) return;
  OwnerThread* guard = std::exchange(owner_, nullptr);
  const ThreadIdentity* me = &current_thread_identity();
  const ThreadIdentity* holder = guard->owner_.load(std::memory_order_acquire);
  if (holder == me) {
    if (guard->depth_.fetch_sub(1, std::memory_order_relaxed) == 1)
      guard->owner_.store(nullptr, std::memory_order_release);
    return;
  }
  if (holder != nullptr) {
    ThreadAffinityError e{guard->resource_, "release", holder, me, guard->created_on_};
    log_event(EventLevel::Error, kThreadAffinityTarget, e.display());
    return;
  }
  log_event(
      EventLevel::Error, kThreadAffinityTarget,
      fmt::format("{} was released twice: thread {} dropped a ThreadAccess for a resource that is not held. "
                  "Fix: do not reconstruct or duplicate access guards; take one from OwnerThread::enter and "
                  "let it drop.",
                  guard->resource_, me->display()));
}

void report_foreign_release(const OwnerThread& guard, const char* target) {
  if (!guard.check_enabled()) return;
  const ThreadIdentity* holder = guard.foreign_holder();
  if (holder == nullptr) return;
  ThreadAffinityError e{guard.resource(), "drop", holder, &current_thread_identity(), &guard.created_on()};
  log_event(EventLevel::Error, target, e.display());
}

}  // namespace talvo::ort
