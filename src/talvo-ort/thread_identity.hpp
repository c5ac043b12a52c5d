// Per-thread identities and the error a thread gets when it reaches into a
// resource that another thread is inside.
//
// Every thread gets one identity record on its first request, kept for the
// life of the process; its address identifies the thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::ort {

struct ThreadIdentity {
  std::optional<std::string> name;
  uint64_t id = 0;
  // "'name' (ThreadId(n))" or "<unnamed> (ThreadId(n))".
  std::string display() const;
};

const ThreadIdentity& current_thread_identity();

struct ThreadAffinityError {
  const char* resource = "";
  const char* operation = "";
  const ThreadIdentity* owner = nullptr;
  const ThreadIdentity* offender = nullptr;
  const ThreadIdentity* created_on = nullptr;
  std::string display() const;
  std::string debug() const;
};

}  // namespace talvo::ort
