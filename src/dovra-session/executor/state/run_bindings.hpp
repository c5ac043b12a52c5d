// Caller-bound memory of one run: inputs read from, and outputs written
// into, buffers the caller owns instead of executor buffers.
#pragma once

#include <cstdint>
#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "dovra-ep-api/device_buffer.hpp"
#include "dovra-ir/data_type.hpp"
#include "dovra-ir/device.hpp"
#include "dovra-ir/ids.hpp"

namespace dovra::session {

struct ExternalBinding {
  void* data = nullptr;
  uint64_t capacity = 0;  // bytes
  std::vector<uint64_t> dims;
  std::optional<std::vector<int64_t>> strides;  // in elements; row-major when absent
  ir::DataType dtype = ir::DataType::Undefined;
  ir::DeviceId device;
  // The dims are per-axis maxima: any output no larger on every axis fits.
  bool capacity_dims = false;

  // The binding holds an output of (dtype, dims, bytes): same element type,
  // enough bytes, and the same dims (or, for capacity dims, the same rank
  // and no axis larger).
  bool fits(ir::DataType type, std::span<const uint64_t> out_dims, uint64_t bytes) const {
    if (dtype != type || capacity < bytes) return false;
    if (!capacity_dims) return std::equal(dims.begin(), dims.end(), out_dims.begin(), out_dims.end());
    if (dims.size() != out_dims.size()) return false;
    for (size_t a = 0; a < dims.size(); ++a)
      if (out_dims[a] > dims[a]) return false;
    return true;
  }

  // A buffer over the caller's memory; dropping it frees nothing.
  ep::DeviceBuffer borrowed() const {
    return ep::DeviceBuffer::from_borrowed_parts(data, device, capacity, 1);
  }
};

struct RunBindings {
  std::unordered_map<ir::ValueId, ExternalBinding> inputs;
  std::unordered_map<ir::ValueId, ExternalBinding> outputs;

  const ExternalBinding* input(ir::ValueId v) const {
    auto it = inputs.find(v);
    return it == inputs.end() ? nullptr : &it->second;
  }
  const ExternalBinding* output(ir::ValueId v) const {
    auto it = outputs.find(v);
    return it == outputs.end() ? nullptr : &it->second;
  }
};

// The binding set of a run that binds nothing.
inline const RunBindings& no_run_bindings() {
  static const RunBindings none;
  return none;
}

}  // namespace dovra::session
