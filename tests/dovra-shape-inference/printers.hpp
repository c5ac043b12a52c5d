// Readable GoogleTest output for the inference records.
#pragma once

#include <ostream>

#include "dovra-shape-inference/inferred_type.hpp"
#include "dovra-support/text.hpp"

namespace dovra::shape_inference {

inline void PrintTo(const DimExpr& e, std::ostream* os) { *os << support::debug_string(e); }
inline void PrintTo(const TensorType& t, std::ostream* os) { *os << support::debug_string(t); }
inline void PrintTo(const InferredType& t, std::ostream* os) { *os << support::debug_string(t); }

}  // namespace dovra::shape_inference
