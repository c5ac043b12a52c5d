// Starting the pools' named threads.
//
// std::thread cannot choose a stack size, and the pools' workers should not
// take the 8 MiB that glibc gives by default to threads that only run small
// kernel tasks, so they are started through pthreads with the 2 MiB stack
// that worker threads have conventionally had.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dovra-support/result.hpp"

namespace dovra::ep_cpu::task_runtime {

inline constexpr uint64_t kWorkerStackBytes = 2u * 1024u * 1024u;

// Starts `body` on a new thread named `name`; empty when the system refuses
// the thread (the caller decides whether that matters).
std::optional<pthread_t> spawn_named_thread(std::string name, std::function<void()> body);

// The same, with the system's reason when it refuses the thread.
support::Result<pthread_t, std::string> start_named_thread(std::string name,
                                                          std::function<void()> body);

// A wait limit in the duration form of messages: "120s", "1.5s", "250ms".
std::string format_wait_duration(uint64_t nanoseconds);

}  // namespace dovra::ep_cpu::task_runtime
