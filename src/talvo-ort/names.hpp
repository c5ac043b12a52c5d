// Name utilities of the binding: counting key-cache inputs, and dropping
// TextFormat model files whose binary twin is present.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "talvo-ort/session/io_info.hpp"

namespace talvo::ort {

// Inputs whose ASCII-lowered name is at least 3 bytes long and ends in "key".
size_t count_key_inputs(const std::vector<OrtIoInfo>& inputs);

// Removes every candidate "X.textproto" (any case) whose "X" is in `present`
// (paths compared component by component); the rest keep their order.
void drop_shadowed_textproto_models(std::vector<std::string>& candidates, const std::set<std::string>& present);

}  // namespace talvo::ort
