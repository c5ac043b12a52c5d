#include "dovra-ep-cpu/kernel_frame.hpp"

#include <fmt/format.h>

#include "dovra-ep-cpu/kernel_io.hpp"

namespace dovra::ep_cpu {

ep::EpResult<void> check_arity(std::string_view op, size_t inputs, size_t min_inputs,
                               size_t max_inputs, size_t outputs, size_t min_outputs) {
  if (inputs < min_inputs || inputs > max_inputs)
    return support::err(ep::EpError::kernel_failed(
        fmt::format("{}: expected {}..={} inputs, got {}", op, min_inputs, max_inputs, inputs)));
  if (outputs < min_outputs)
    return support::err(ep::EpError::kernel_failed(
        fmt::format("{}: expected at least {} output(s), got {}", op, min_outputs, outputs)));
  return support::ok;
}

bool optional_input_present(std::span<const ep::TensorView> inputs, size_t index) {
  return index < inputs.size() && inputs[index].data != nullptr;
}

ep::EpError unsupported_element_type_error(std::string_view op, ir::DataType dtype) {
  return ep::EpError::kernel_failed(unsupported_element_type_text(op, dtype));
}

}  // namespace dovra::ep_cpu
