#include "dovra-tracer/trace_sink.hpp"

#include <time.h>
#include <unistd.h>

#include <mutex>

namespace dovra::tracer {
namespace {

std::atomic<uint64_t> g_sink_counter{0};
std::atomic<uint64_t> g_thread_counter{0};

struct GlobalSlot {
  std::atomic<bool> installed{false};
  std::mutex mutex;
  std::shared_ptr<TraceSink> sink;
};

GlobalSlot& slot() {
  static GlobalSlot s;
  return s;
}

}  // namespace

std::shared_ptr<TraceSink> TraceSink::create() {
  std::shared_ptr<TraceSink> sink(new TraceSink());
  sink->writer_ = std::make_shared<DiscardWriter>();
  sink->id_ = g_sink_counter.fetch_add(1);
  sink->pid_ = static_cast<uint32_t>(::getpid());
  sink->start_ = std::chrono::steady_clock::now();
  return sink;
}

std::shared_ptr<TraceSink> global_sink() {
  GlobalSlot& s = slot();
  if (!s.installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(s.mutex);
  return s.sink;
}

bool global_sink_installed() { return slot().installed.load(std::memory_order_acquire); }

void install_global_sink(std::shared_ptr<TraceSink> sink) {
  GlobalSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(sink);
  s.installed.store(s.sink != nullptr, std::memory_order_release);
}

uint64_t thread_number() {
  thread_local const uint64_t number = g_thread_counter.fetch_add(1);
  return number;
}

uint64_t monotonic_micros() {
  timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  unsigned __int128 us = static_cast<unsigned __int128>(ts.tv_sec) * 1000000u +
                         static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  return us > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(us);
}

}  // namespace dovra::tracer
