#include "dovra-ep-cpu/decode_budget.hpp"

namespace dovra::ep_cpu {

support::Result<void, std::string> apply_decode_thread_budget() { return support::ok; }

}  // namespace dovra::ep_cpu
