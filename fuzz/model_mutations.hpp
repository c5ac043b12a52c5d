// Structure-aware mutations of ONNX models for the loader fuzzer: the
// declared types of values (element types, ranks, dims, shapes) and the
// value_info entries that declare them, which byte-level mutation almost
// never reaches without breaking the encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace dovra::fuzzing {

// Decodes the model in data[0, size), applies one mutation and writes the
// re-encoded model back. Returns the new size, or 0 when the input is no
// model or the result would exceed `max_size` (data is then unchanged).
size_t mutate_declared_types(uint8_t* data, size_t size, size_t max_size, std::minstd_rand& rng);

}  // namespace dovra::fuzzing
