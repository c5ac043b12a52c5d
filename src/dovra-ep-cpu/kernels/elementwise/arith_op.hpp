// The operation code of two-operand arithmetic, shared by the kernels, the
// general fold bodies and the vectorised fast paths.
#pragma once

#include <cstdint>
#include <string_view>

namespace dovra::ep_cpu::elementwise {

// One byte per operator, in the order of the operators of the arithmetic
// kernel. Add asks the fast paths for an addition with Sum's code.
enum class ArithmeticOp : uint8_t {
  Sub = 0,
  Mul = 1,
  Div = 2,
  Pow = 3,
  Min = 4,
  Max = 5,
  Sum = 6,
  Mean = 7,
};

// The operator name that starts every message of the code's kernel.
constexpr std::string_view arithmetic_op_name(ArithmeticOp op) {
  switch (op) {
    case ArithmeticOp::Sub: return "Sub";
    case ArithmeticOp::Mul: return "Mul";
    case ArithmeticOp::Div: return "Div";
    case ArithmeticOp::Pow: return "Pow";
    case ArithmeticOp::Min: return "Min";
    case ArithmeticOp::Max: return "Max";
    case ArithmeticOp::Sum: return "Sum";
    case ArithmeticOp::Mean: return "Mean";
  }
  return "Sum";
}

}  // namespace dovra::ep_cpu::elementwise
