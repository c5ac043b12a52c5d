#include "dovra-memory/shape_overflow.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dovra-support/text.hpp"

namespace dovra::memory {

std::string ShapeOverflow::display() const {
  return fmt::format("shape element count overflows usize for value {} (dims [{}])", value,
                     fmt::join(dims, ", "));
}

std::string ShapeOverflow::debug() const {
  std::string out;
  debug_write(out, *this);
  return out;
}

void debug_write(std::string& out, const ShapeOverflow& e) {
  support::DebugStruct(out, "ShapeOverflow").field("value", e.value).field("dims", e.dims).finish();
}

}  // namespace dovra::memory
