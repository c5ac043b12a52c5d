// Thread ownership of ONNX Runtime objects that are not safe to use from two
// threads at once (sessions, I/O bindings, session allocators).
//
// An `OwnerThread` records which thread is inside its resource: entering
// admits the holder again (nesting counts) and refuses every other thread
// with `OrtError::ThreadAffinity`; the `ThreadAccess` it hands out leaves
// again when dropped. A guard whose check is off admits every thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "dovra-support/result.hpp"
#include "talvo-ort/error.hpp"

namespace talvo::ort {

class OwnerThread;

// One access to an owned resource; leaves it when dropped.
class ThreadAccess {
 public:
  ThreadAccess() = default;
  explicit ThreadAccess(OwnerThread* owner) : owner_(owner) {}
  ThreadAccess(ThreadAccess&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  ThreadAccess& operator=(ThreadAccess&&) = delete;
  ThreadAccess(const ThreadAccess&) = delete;
  ~ThreadAccess() { release(); }
  void release();

 private:
  OwnerThread* owner_ = nullptr;
};

class OwnerThread {
 public:
  // `resource` is a static label such as "Session"; made on the calling thread.
  explicit OwnerThread(const char* resource, bool check = true);
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;

  dovra::support::Result<ThreadAccess, OrtError> enter(const char* operation);

  const char* resource() const { return resource_; }
  const ThreadIdentity& created_on() const { return *created_on_; }
  bool check_enabled() const { return check_; }
  void set_check(bool check) { check_ = check; }
  // The thread inside the resource when that is not the caller.
  const ThreadIdentity* foreign_holder() const;
  // How often the resource passed from one owning thread to another.
  uint64_t handovers() const { return handovers_.load(std::memory_order_relaxed); }

 private:
  friend class ThreadAccess;
  const char* resource_;
  const ThreadIdentity* created_on_;
  std::atomic<const ThreadIdentity*> owner_{nullptr};
  std::atomic<uint32_t> depth_{0};
  std::atomic<const ThreadIdentity*> last_owner_{nullptr};
  std::atomic<uint64_t> handovers_{0};
  bool check_;
};

// A wrapper released on a thread while another is inside it: logs the
// refusal text with the operation "drop" at error level under `target`.
// The release itself goes on.
void report_foreign_release(const OwnerThread& guard, const char* target);

}  // namespace talvo::ort
