#include "dovra-ep-cpu/task_runtime/thread_spawn.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "dovra-ep-cpu/task_runtime/os_error.hpp"
#include "dovra-ep-cpu/task_runtime/thread_name.hpp"

namespace dovra::ep_cpu::task_runtime {

namespace {

struct StartRecord {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(arg));
  set_current_thread_name(record->name);
  record->body();
  return nullptr;
}

// `value` units of 10^-digits, written without trailing zeros.
std::string trimmed_decimal(uint64_t whole, uint64_t fraction, int digits) {
  if (fraction == 0) return fmt::format("{}", whole);
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}", whole, frac);
}

}  // namespace

std::optional<pthread_t> spawn_named_thread(std::string name, std::function<void()> body) {
  auto started = start_named_thread(std::move(name), std::move(body));
  if (!started) return std::nullopt;
  return *started;
}

support::Result<pthread_t, std::string> start_named_thread(std::string name,
                                                          std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return support::err(os_error_text(rc));
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  const std::string kernel_name = kernel_thread_name(name);
  auto* record = new StartRecord{std::move(name), std::move(body)};
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &thread_main, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    return support::err(os_error_text(rc));
  }
  // Named from here too, so the name is in place when the caller goes on,
  // not only once the new thread has been scheduled (a pool's threads are
  // then all visible by name as soon as the pool is built).
  (void)pthread_setname_np(handle, kernel_name.c_str());
  return handle;
}

std::string format_wait_duration(uint64_t ns) {
  if (ns >= 1000000000u) return trimmed_decimal(ns / 1000000000u, ns % 1000000000u, 9) + "s";
  if (ns >= 1000000u) return trimmed_decimal(ns / 1000000u, ns % 1000000u, 6) + "ms";
  if (ns >= 1000u) return trimmed_decimal(ns / 1000u, ns % 1000u, 3) + "µs";
  return fmt::format("{}ns", ns);
}

}  // namespace dovra::ep_cpu::task_runtime
