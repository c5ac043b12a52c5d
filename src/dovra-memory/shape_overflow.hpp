// The error of the value-size helpers: a value whose shape cannot be turned
// into an element count or a byte size.
//
// The session reports it as its own error variant, unchanged; it lives here
// so the sizing helpers need nothing above the graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovra::memory {

struct ShapeOverflow {
  std::string value;           // the label of the value ("value#3", a name, ...)
  std::vector<uint64_t> dims;  // the shape that did not fit

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const ShapeOverflow&, const ShapeOverflow&) = default;
};
void debug_write(std::string& out, const ShapeOverflow& e);

}  // namespace dovra::memory
