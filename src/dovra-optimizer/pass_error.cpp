#include "dovra-optimizer/pass_error.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace dovra::optimizer {

using support::overloaded;

std::string PassError::display() const {
  return std::visit(
      overloaded{
          [](const InvariantViolated& e) {
            return fmt::format("graph invariant violated after pass '{}': {}", e.pass,
                               support::debug_string(e.errors));
          },
          [](const Ir& e) { return e.error.display(); },
          [](const FusionNotApplied& e) { return fmt::format("fusion '{}' could not be applied", e.pattern); },
      },
      v);
}

void debug_write(std::string& out, const PassError& e) {
  std::visit(overloaded{
                 [&](const PassError::InvariantViolated& x) {
                   support::DebugStruct(out, "InvariantViolated")
                       .field("pass", x.pass)
                       .field("errors", x.errors)
                       .finish();
                 },
                 [&](const PassError::Ir& x) { support::DebugTuple(out, "Ir").field(x.error).finish(); },
                 [&](const PassError::FusionNotApplied& x) {
                   support::DebugTuple(out, "FusionNotApplied").field(x.pattern).finish();
                 },
             },
             e.v);
}

std::string PassError::debug() const { return support::debug_string(*this); }

}  // namespace dovra::optimizer
