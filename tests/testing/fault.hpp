// Shared test helper: the message of the internal fault a call raises.
#pragma once

#include <string>

#include "dovra-support/panic.hpp"

namespace dovra::testing {

// The fault's message, or "<no fault>" when the call returned normally.
template <class F>
std::string fault_message(F&& f) {
  try {
    f();
  } catch (const support::InternalFault& e) {
    return e.what();
  }
  return "<no fault>";
}

}  // namespace dovra::testing
