#include "dovra-ep-cpu/task_runtime/work_stealing_pool.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "dovra-ep-cpu/task_runtime/futex.hpp"
#include "dovra-ep-cpu/task_runtime/thread_spawn.hpp"
#include "dovra-ep-cpu/task_runtime/topology.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace work_detail {

namespace {
constexpr uint64_t kNoWorker = UINT64_MAX;
// An idle thread first re-checks with pauses (cheap, answers a fork within
// microseconds), then yields a few times, then sleeps on the condition.
constexpr int kSpinRounds = 64;
constexpr int kPausesPerRound = 32;
constexpr int kYieldRounds = 16;
// A thread outside the pool waits for the whole of a job it handed in, so it
// gives its core to the pool's threads early instead of spinning beside them.
constexpr int kOutsideSpinRounds = 4;
constexpr int kOutsideYieldRounds = 0;
}  // namespace

struct WorkerDeque {
  std::mutex m;
  std::deque<Job*> jobs;  // own end at the back, thieves take from the front
};

class Registry {
 public:
  explicit Registry(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) deques.push_back(std::make_unique<WorkerDeque>());
  }

  // Every change a sleeper may wait for (new job, finished job, stop) bumps
  // `gen` before the sleepers are woken. A thread sleeps only while `gen`
  // still holds the value it read before its last look for work, and it
  // counts itself in `sleepers` before that final check, so a waker that
  // sees no sleepers is ordered before the sleeper's check and the change is
  // never missed.
  void announce() {
    gen.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) wake_all();
  }
  void wake_all() {
    { std::lock_guard<std::mutex> lock(sleep_m); }
    sleep_cv.notify_all();
  }

  Job* find_work(uint64_t self) {
    uint64_t n = deques.size();
    if (self != kNoWorker) {
      WorkerDeque& own = *deques[self];
      std::lock_guard<std::mutex> lock(own.m);
      if (!own.jobs.empty()) {
        Job* job = own.jobs.back();
        own.jobs.pop_back();
        return job;
      }
    }
    uint64_t start = self == kNoWorker ? 0 : self + 1;
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t victim = (start + k) % n;
      if (victim == self) continue;
      WorkerDeque& d = *deques[victim];
      std::lock_guard<std::mutex> lock(d.m);
      if (!d.jobs.empty()) {
        Job* job = d.jobs.front();
        d.jobs.pop_front();
        return job;
      }
    }
    std::lock_guard<std::mutex> lock(injector_m);
    if (injector.empty()) return nullptr;
    Job* job = injector.front();
    injector.pop_front();
    return job;
  }

  // Claims one index of a published parallel-for and runs it; false when
  // none is left to claim.
  bool run_shared_index() {
    if (for_open.load(std::memory_order_seq_cst) == 0) return false;
    ForJob* job = nullptr;
    uint64_t index = 0;
    {
      std::lock_guard<std::mutex> lock(for_m);
      if (for_jobs.empty()) return false;
      job = for_jobs.back();  // the newest: a nested loop before its parent's rest
      index = job->next++;
      if (job->next == job->n) close_for_job_locked(job);
    }
    run_index(*job, index);
    return true;
  }

  // Claims one index of `job` itself, if one is left.
  bool run_own_index(ForJob& job) {
    uint64_t index = 0;
    {
      std::lock_guard<std::mutex> lock(for_m);
      if (job.next == job.n) return false;
      index = job.next++;
      if (job.next == job.n) close_for_job_locked(&job);
    }
    run_index(job, index);
    return true;
  }

  void publish_for_job(ForJob& job) {
    {
      std::lock_guard<std::mutex> lock(for_m);
      for_jobs.push_back(&job);
      for_open.fetch_add(1, std::memory_order_seq_cst);
    }
    announce();
  }

  void finish(Job& job) {
    job.execute(&job);
    job.done.store(true, std::memory_order_release);
    announce();  // the job's owner may be asleep waiting for it
  }

  template <class Pred>
  void idle(uint64_t g, Pred done, int spin_rounds = kSpinRounds, int yield_rounds = kYieldRounds) {
    auto changed = [&] {
      return done() || stop.load(std::memory_order_acquire) ||
             gen.load(std::memory_order_seq_cst) != g;
    };
    for (int round = 0; round < spin_rounds; ++round) {
      if (changed()) return;
      for (int i = 0; i < kPausesPerRound; ++i) cpu_pause();
    }
    for (int round = 0; round < yield_rounds; ++round) {
      if (changed()) return;
      yield_now();
    }
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    {
      std::unique_lock<std::mutex> lock(sleep_m);
      while (!changed()) sleep_cv.wait(lock);
    }
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }

  std::vector<std::unique_ptr<WorkerDeque>> deques;
  std::mutex injector_m;
  std::deque<Job*> injector;
  std::atomic<uint64_t> gen{0};
  std::atomic<uint64_t> sleepers{0};
  std::mutex sleep_m;
  std::condition_variable sleep_cv;
  std::atomic<bool> stop{false};
  // Published parallel-fors with indices left to claim, newest last.
  std::mutex for_m;
  std::vector<ForJob*> for_jobs;
  std::atomic<uint64_t> for_open{0};

 private:
  void close_for_job_locked(ForJob* job) {
    for (size_t i = for_jobs.size(); i-- > 0;)
      if (for_jobs[i] == job) {
        for_jobs.erase(for_jobs.begin() + static_cast<std::ptrdiff_t>(i));
        for_open.fetch_sub(1, std::memory_order_seq_cst);
        return;
      }
  }

  // After the last index finished nobody touches the job: its owner may
  // return and free it as soon as `done` is seen.
  void run_index(ForJob& job, uint64_t index) {
    try {
      job.call(job.body, index);
    } catch (...) {
      bool none = false;
      if (job.failed.compare_exchange_strong(none, true, std::memory_order_acq_rel))
        job.failure = std::current_exception();
    }
    if (job.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    job.done.store(true, std::memory_order_release);
    announce();  // the owner may be asleep waiting for it
  }
};

namespace {

struct WorkerContext {
  Registry* registry = nullptr;
  uint64_t index = 0;
};
thread_local WorkerContext t_worker;

void worker_main(const std::shared_ptr<Registry>& r, uint64_t index,
                 const std::function<void(uint64_t)>& start) {
  t_worker = {r.get(), index};
  if (start) {
    try {
      start(index);
    } catch (...) {
      // A start hook only tunes the thread (pinning); the thread still works.
    }
  }
  while (true) {
    uint64_t g = r->gen.load(std::memory_order_seq_cst);
    if (r->run_shared_index()) continue;
    if (Job* job = r->find_work(index)) {
      r->finish(*job);
      continue;
    }
    if (r->stop.load(std::memory_order_acquire)) break;
    r->idle(g, [] { return false; });
  }
  t_worker = {};
}

}  // namespace

Registry* current_registry() { return t_worker.registry; }

void push_local(Registry& r, Job& job) {
  WorkerDeque& own = *r.deques[t_worker.index];
  {
    std::lock_guard<std::mutex> lock(own.m);
    own.jobs.push_back(&job);
  }
  r.announce();
}

bool pop_local(Registry& r, Job& job) {
  WorkerDeque& own = *r.deques[t_worker.index];
  std::lock_guard<std::mutex> lock(own.m);
  if (own.jobs.empty() || own.jobs.back() != &job) return false;
  own.jobs.pop_back();
  return true;
}

namespace {

// Runs other work of the registry (or sleeps) until `done` holds.
template <class Pred>
void help_until(Registry& r, Pred done) {
  while (!done()) {
    uint64_t g = r.gen.load(std::memory_order_seq_cst);
    if (done()) break;
    if (r.run_shared_index()) continue;
    if (Job* other = r.find_work(t_worker.index)) {
      r.finish(*other);
      continue;
    }
    r.idle(g, done);
  }
}

// A thread outside the registry: waits, briefly spinning, then asleep.
template <class Pred>
void wait_outside_until(Registry& r, Pred done) {
  while (!done()) {
    uint64_t g = r.gen.load(std::memory_order_seq_cst);
    if (done()) break;
    r.idle(g, done, kOutsideSpinRounds, kOutsideYieldRounds);
  }
}

}  // namespace

void wait_for(Registry& r, Job& job) {
  help_until(r, [&] { return job.done.load(std::memory_order_acquire); });
}

void run_for_job(Registry& r, ForJob& job) {
  r.publish_for_job(job);
  auto done = [&] { return job.done.load(std::memory_order_acquire); };
  if (t_worker.registry == &r) {
    while (r.run_own_index(job)) {
    }
    help_until(r, done);
  } else {
    wait_outside_until(r, done);
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

void inject_and_wait(Registry& r, Job& job) {
  {
    std::lock_guard<std::mutex> lock(r.injector_m);
    r.injector.push_back(&job);
  }
  r.announce();
  wait_outside_until(r, [&] { return job.done.load(std::memory_order_acquire); });
}

}  // namespace work_detail

WorkStealingPool::WorkStealingPool(std::shared_ptr<work_detail::Registry> registry)
    : registry_(std::move(registry)) {}

support::Result<std::shared_ptr<WorkStealingPool>, std::string> WorkStealingPool::build(
    WorkPoolOptions options) {
  uint64_t n = options.threads != 0 ? options.threads : available_parallelism();
  auto registry = std::make_shared<work_detail::Registry>(n);
  std::shared_ptr<WorkStealingPool> pool(new WorkStealingPool(registry));
  for (uint64_t i = 0; i < n; ++i) {
    std::string name = options.thread_name ? options.thread_name(i) : fmt::format("dovra-pool-{}", i);
    auto handle = spawn_named_thread(std::move(name), [registry, i, start = options.start] {
      work_detail::worker_main(registry, i, start);
    });
    if (!handle) return support::err(fmt::format("the system refused to start thread {} of {}", i, n));
    pool->threads_.push_back(*handle);
  }
  return pool;
}

WorkStealingPool::~WorkStealingPool() {
  registry_->stop.store(true, std::memory_order_release);
  registry_->gen.fetch_add(1, std::memory_order_seq_cst);
  registry_->wake_all();
  bool on_own_thread = owns_current_thread();
  for (pthread_t handle : threads_) {
    if (on_own_thread)
      pthread_detach(handle);
    else
      pthread_join(handle, nullptr);
  }
}

uint64_t WorkStealingPool::thread_count() const { return registry_->deques.size(); }

bool WorkStealingPool::owns_current_thread() const {
  return work_detail::current_registry() == registry_.get();
}

std::optional<uint64_t> WorkStealingPool::current_thread_index() const {
  if (!owns_current_thread()) return std::nullopt;
  return work_detail::t_worker.index;
}

}  // namespace dovra::ep_cpu::task_runtime
