// The operating system's text for an error number, as messages embed it:
// "Invalid argument (os error 22)".
#pragma once

#include <string>

namespace dovra::ep_cpu::task_runtime {

std::string os_error_text(int code);

}  // namespace dovra::ep_cpu::task_runtime
