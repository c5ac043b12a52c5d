// The CPU decode thread budget that initialize applies to the process.
//
// The decode pools and their switches arrive with the task runtime; until
// then there is nothing to apply and this always succeeds.
#pragma once

#include <string>

#include "dovra-support/result.hpp"

namespace dovra::ep_cpu {

// Success, or the budget's own error text.
support::Result<void, std::string> apply_decode_thread_budget();

}  // namespace dovra::ep_cpu
