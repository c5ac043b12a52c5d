#include "dovra-ep-cpu/task_runtime/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace dovra::ep_cpu::task_runtime {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace dovra::ep_cpu::task_runtime
