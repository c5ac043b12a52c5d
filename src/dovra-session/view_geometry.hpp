// Geometry of strided views over a backing allocation, and small host reads
// for runtime shape resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dovra-ir/data_type.hpp"
#include "dovra-session/session_error.hpp"

namespace dovra::session {

// Element size of a strided view; empty for the packed types (Undefined,
// String, 4-bit and 2-bit), whose views must be dense.
std::optional<uint64_t> view_element_size(ir::DataType t);

// Every byte the view can reach lies inside `backing_len` bytes.
SessionResult<void> check_view_fits_allocation(std::span<const uint64_t> dims,
                                               std::span<const int64_t> strides, uint64_t byte_offset,
                                               ir::DataType dtype, uint64_t backing_len);

// The byte range a strided view reaches, `elem` bytes per element, lies
// inside `backing_len` bytes; the reach is computed in 128 bits.
SessionResult<void> check_view_bytes(std::span<const uint64_t> dims, std::span<const int64_t> strides,
                                     uint64_t byte_offset, uint64_t elem, uint64_t backing_len);

// Copies the view's elements in row-major order into `dst`, which holds
// exactly element count times `elem` bytes. Axes that are contiguous with
// their neighbour merge into long runs; large copies are split over the CPU
// task pool, in whole runs when there are enough of them for every thread,
// else with each run cut into equal parts (so one long run spreads too).
inline constexpr uint64_t kParallelGatherMinBytes = 262144;
struct GatherSplit {
  uint64_t pieces = 1;         // tasks; 1 keeps the copy on the calling thread
  uint64_t parts_per_run = 1;  // a piece covers whole parts of runs
  bool operator==(const GatherSplit&) const = default;
};
GatherSplit plan_gather_split(uint64_t runs, uint64_t run_bytes, uint64_t threads);
void gather_strided_bytes(std::span<std::byte> dst, std::span<const std::byte> src,
                          std::span<const uint64_t> dims, std::span<const int64_t> strides,
                          uint64_t byte_offset, uint64_t elem);

// The first dst.size() bytes of `src` into `dst`, split over the task pool
// when large, as gather_strided_bytes splits a single run.
void copy_dense_bytes(std::span<std::byte> dst, std::span<const std::byte> src);

std::vector<int64_t> contiguous_strides_of(std::span<const uint64_t> dims);
// Dims as messages write them, e.g. "[2, 3]".
std::string dims_text(std::span<const uint64_t> dims);
// The same strides written into `out`, which keeps its allocation.
void contiguous_strides_into(std::span<const uint64_t> dims, std::vector<int64_t>& out);
bool has_contiguous_strides(std::span<const uint64_t> dims, std::span<const int64_t> strides);

// Int32, Int64 and Bool contents widened to i64.
std::optional<std::vector<int64_t>> host_int_values(std::span<const uint8_t> bytes, ir::DataType t);
// Float32 and Float64 contents widened to f64.
std::optional<std::vector<double>> host_float_values(std::span<const uint8_t> bytes, ir::DataType t);

}  // namespace dovra::session
