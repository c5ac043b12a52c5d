// The data-parallel work-stealing pool: fork-join parallelism for kernels that
// split their work recursively (matrix products, expert feed-forward, host
// copies), and the pools the decode budget and NUMA placement build.
//
// A pool has a fixed number of named threads, each with its own deque of jobs.
// `join(a, b)` offers b to the other threads, runs a, then takes b back if
// nobody stole it, or helps with other jobs until the thief finishes it; so a
// thread waiting on its children never idles while work exists. Jobs live on
// the stack of the frame that forks them, so forking allocates nothing.
// Calls from outside the pool enter it through a shared injector queue and
// block until the work is done; calls from inside run directly.
//
// A job that throws has its exception kept; the joining frame rethrows it
// after both halves finished, so a failure never leaves work running on
// memory its caller is about to free.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dovra-support/result.hpp"

namespace dovra::ep_cpu::task_runtime {

struct WorkPoolOptions {
  uint64_t threads = 0;  // 0: the CPUs available to the process
  // Name of thread i; empty: "dovra-pool-{i}".
  std::function<std::string(uint64_t)> thread_name;
  // Runs first on each new thread with its index (pinning goes here).
  std::function<void(uint64_t)> start;
};

namespace work_detail {

class Registry;

// A unit of work that some thread executes once.
struct Job {
  void (*execute)(Job*) = nullptr;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
};

template <class F>
struct StackJob : Job {
  explicit StackJob(F& fn) : f(&fn) { execute = &run; }
  F* f;
  static void run(Job* base) {
    auto* self = static_cast<StackJob*>(base);
    try {
      (*self->f)();
    } catch (...) {
      self->failure = std::current_exception();
    }
  }
};

// A parallel-for whose indices every thread of the registry claims one at a
// time: published once, it reaches every spinning worker at once instead of
// travelling down a tree of halves, one steal per level. Lives on the stack
// of the frame that waits for it.
struct ForJob {
  uint64_t n = 0;
  uint64_t next = 0;  // the next unclaimed index; guarded by the registry
  std::atomic<uint64_t> remaining{0};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // the first failure, written by its claimer
  void (*call)(void* body, uint64_t index) = nullptr;
  void* body = nullptr;
};

// The registry this thread works for, or null on threads outside any pool.
Registry* current_registry();

// Offers `job` to the other threads of the current worker's registry.
void push_local(Registry& r, Job& job);
// Takes `job` back when it is still on top of this worker's deque.
bool pop_local(Registry& r, Job& job);
// Runs other jobs (or sleeps) until `job` is done; marks nothing itself.
void wait_for(Registry& r, Job& job);
// Injects `job` from a thread outside the registry and blocks until it ran.
void inject_and_wait(Registry& r, Job& job);
// Publishes `job` to every thread of the registry; from one of its threads
// the caller claims indices too and helps until all ran, from outside it
// blocks until they ran. The first failure is rethrown.
void run_for_job(Registry& r, ForJob& job);

}  // namespace work_detail

class WorkStealingPool {
 public:
  static support::Result<std::shared_ptr<WorkStealingPool>, std::string> build(
      WorkPoolOptions options);

  // Stops the threads; they finish the job they hold and end.
  ~WorkStealingPool();
  WorkStealingPool(const WorkStealingPool&) = delete;
  WorkStealingPool& operator=(const WorkStealingPool&) = delete;

  uint64_t thread_count() const;
  // Whether the calling thread is one of this pool's threads.
  bool owns_current_thread() const;
  // The calling thread's index within this pool, when it is one of them.
  std::optional<uint64_t> current_thread_index() const;

  // Runs f on this pool and returns when it finished; runs directly when the
  // caller already belongs to the pool. An exception of f is rethrown here.
  template <class F>
  void run(F&& f) {
    if (owns_current_thread()) {
      f();
      return;
    }
    auto fn = [&] { f(); };
    work_detail::StackJob<decltype(fn)> job(fn);
    work_detail::inject_and_wait(*registry_, job);
    if (job.failure) std::rethrow_exception(job.failure);
  }

  // Runs a and b, potentially in parallel; returns when both finished.
  template <class A, class B>
  void join(A&& a, B&& b) {
    if (!owns_current_thread()) {
      run([&] { join(a, b); });
      return;
    }
    join_inside(a, b);
  }

  // Calls body(i) for every i below n on the pool's threads, each index
  // exactly once, and returns when all ran. Threads claim indices one at a
  // time, so early finishers take more of them.
  template <class F>
  void parallel_for(uint64_t n, F&& body) {
    if (n == 0) return;
    if (n == 1) return run([&] { body(0); });
    work_detail::ForJob job;
    job.n = n;
    job.remaining.store(n, std::memory_order_relaxed);
    job.body = const_cast<void*>(static_cast<const void*>(&body));
    job.call = [](void* b, uint64_t i) { (*static_cast<std::remove_reference_t<F>*>(b))(i); };
    work_detail::run_for_job(*registry_, job);
  }

  // Calls body(chunk_index, chunk) for consecutive chunks of `chunk_len`
  // elements (the last one shorter); a chunk length of 0 is a broken caller.
  template <class T, class F>
  void for_each_chunk(std::span<T> data, size_t chunk_len, F&& body) {
    DOVRA_ASSERT(chunk_len != 0, "chunk size must be non-zero");
    uint64_t chunks = (data.size() + chunk_len - 1) / chunk_len;
    parallel_for(chunks, [&](uint64_t i) {
      size_t first = i * chunk_len;
      body(i, data.subspan(first, std::min(chunk_len, data.size() - first)));
    });
  }

 private:
  explicit WorkStealingPool(std::shared_ptr<work_detail::Registry> registry);

  template <class A, class B>
  void join_inside(A& a, B& b) {
    work_detail::Registry& r = *registry_;
    auto fb = [&] { b(); };
    work_detail::StackJob<decltype(fb)> job_b(fb);
    work_detail::push_local(r, job_b);
    std::exception_ptr failure_a;
    try {
      a();
    } catch (...) {
      failure_a = std::current_exception();
    }
    if (work_detail::pop_local(r, job_b))
      job_b.execute(&job_b);  // nobody else saw it: no one to tell
    else
      work_detail::wait_for(r, job_b);
    if (failure_a) std::rethrow_exception(failure_a);
    if (job_b.failure) std::rethrow_exception(job_b.failure);
  }

  std::shared_ptr<work_detail::Registry> registry_;
  std::vector<pthread_t> threads_;
};

// The process's global pool, built on first use with `global_pool_options`
// (the decode budget's count, else the task pool's) unless
// `build_global_work_pool` built it before.
WorkStealingPool& global_work_pool();

// The global pool's thread count when it has been built; nothing else.
std::optional<uint64_t> built_global_work_pool_threads();

// Builds the global pool with these options; fails when it already exists
// (it cannot be resized) or its threads cannot be started.
support::Result<void, std::string> build_global_work_pool(WorkPoolOptions options);

// Text of the refusal to build the global pool twice.
inline constexpr const char* kGlobalPoolAlreadyBuiltText =
    "the global work-stealing pool has already been built";

}  // namespace dovra::ep_cpu::task_runtime
