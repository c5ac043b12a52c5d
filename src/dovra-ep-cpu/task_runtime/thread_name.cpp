#include "dovra-ep-cpu/task_runtime/thread_name.hpp"

#include <pthread.h>

namespace dovra::ep_cpu::task_runtime {

namespace {
thread_local std::optional<std::string> full_name;
}  // namespace

std::string kernel_thread_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kKernelThreadNameBytes) return std::string(name);
  size_t cut = kKernelThreadNameBytes;
  // Back off to the start of a UTF-8 sequence so the copy stays text.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  full_name = std::string(name);
  // A refusal is harmless: the name only helps people reading top or gdb.
  (void)pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

const std::optional<std::string>& current_thread_name() { return full_name; }

}  // namespace dovra::ep_cpu::task_runtime
