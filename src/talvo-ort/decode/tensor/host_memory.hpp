// Host vectors for tensors, sized from shapes that may come from a model's
// declared dimensions: checked against the host's memory before allocating,
// and an allocation failure is an `OrtError`, never a process abort.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "talvo-ort/session/api.hpp"

namespace talvo::ort {

// The bytes a single host tensor may take: the process's memory limit
// (cgroup, else the machine's available memory), read once.
uint64_t host_tensor_budget();

OrtError host_allocation_error(uint64_t bytes, const std::string& what);

// `count` value-initialised elements, or the error naming `what`.
template <class T>
OrtResult<std::vector<T>> host_vector(uint64_t count, const std::string& what) {
  uint64_t bytes = count * sizeof(T);
  if (count != 0 && (bytes / sizeof(T) != count || bytes > host_tensor_budget()))
    return err(host_allocation_error(bytes, what));
  try {
    return std::vector<T>(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return err(host_allocation_error(bytes, what));
  } catch (const std::length_error&) {
    return err(host_allocation_error(bytes, what));
  }
}

// A copy of `data`, or the error.
template <class T>
OrtResult<std::vector<T>> host_copy(const T* data, uint64_t count, const std::string& what) {
  auto out = host_vector<T>(count, what);
  if (out && count != 0) std::copy(data, data + count, out->begin());
  return out;
}

}  // namespace talvo::ort
