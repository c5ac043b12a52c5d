// Pad: a tensor enlarged (or, with negative amounts, cropped) along its
// axes, the border filled by constant, reflect, edge or wrap mode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dovra-ep-api/kernel.hpp"
#include "dovra-ep-cpu/function_factory.hpp"

namespace dovra::ep_cpu {

enum class PadMode : uint8_t { Constant, Reflect, Edge, Wrap };

ep::EpResult<std::unique_ptr<ep::Kernel>> create_pad_kernel(const ir::Node& node, InputShapes);

// One element of `to` holding the value of the first element of `bytes`
// (of type `from`) under Cast's rules: float to integer truncates and
// saturates (NaN gives 0), integer to integer wraps, float targets round to
// nearest, Bool is the non-zero test. Types outside Cast's thirteen are
// taken as raw bytes when `from` equals `to`; none otherwise.
std::optional<std::vector<uint8_t>> convert_scalar_element(std::span<const uint8_t> bytes,
                                                           ir::DataType from, ir::DataType to);

}  // namespace dovra::ep_cpu
