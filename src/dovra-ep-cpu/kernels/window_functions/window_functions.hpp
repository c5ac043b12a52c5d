// The window generators HannWindow, HammingWindow and BlackmanWindow: the
// coefficients of a window of a given length in a requested element type.
#pragma once

#include <cstdint>
#include <vector>

#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

enum class WindowKind : uint8_t { Hann = 0, Hamming = 1, Blackman = 2 };

// The n coefficients in single and in double precision.
std::vector<float> window_values_f32(WindowKind kind, uint64_t n, bool periodic);
std::vector<double> window_values_f64(WindowKind kind, uint64_t n, bool periodic);

CreateResult create_hann_window_kernel(const ir::Node& node, InputShapes);
CreateResult create_hamming_window_kernel(const ir::Node& node, InputShapes);
CreateResult create_blackman_window_kernel(const ir::Node& node, InputShapes);

}  // namespace dovra::ep_cpu
