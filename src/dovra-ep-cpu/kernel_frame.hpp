// What every CPU kernel does before it computes: check how many inputs and
// outputs it was given, recognise omitted optional inputs, and refuse element
// types it has no body for, with the messages users see for each.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-api/tensor_view.hpp"

namespace dovra::ep_cpu {

// Inputs first, then outputs; `op` names the operator in both messages.
ep::EpResult<void> check_arity(std::string_view op, size_t inputs, size_t min_inputs,
                               size_t max_inputs, size_t outputs, size_t min_outputs);

// The refusal of an element type the kernel has no arithmetic for.
ep::EpError unsupported_element_type_error(std::string_view op, ir::DataType dtype);

// An optional input is omitted when the list stops before it or when the
// executor passed a placeholder view without storage.
bool optional_input_present(std::span<const ep::TensorView> inputs, size_t index);

}  // namespace dovra::ep_cpu
