// Whole-buffer Cast conversions between the thirteen numeric and Bool
// element types, by the element rules of cast_scalar.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dovra-ir/data_type.hpp"

namespace dovra::ep_cpu {

// Float32, Uint8, Int8, Uint16, Int16, Int32, Int64, Bool, Float16, Float64,
// Uint32, Uint64 and BFloat16: the types Cast converts.
bool is_cast_lane_type(ir::DataType dtype);

// Converts n packed elements of `from` at `src` into n packed elements of
// `to` at `dst`; both types must be lane types and the buffers must not
// overlap. Large conversions are split over the task pool; the pieces are
// independent, so the result is the same either way.
void cast_contiguous(ir::DataType from, ir::DataType to, const std::byte* src, std::byte* dst,
                     uint64_t n);

// The same on the calling thread alone (the pieces of the parallel form).
void cast_contiguous_serial(ir::DataType from, ir::DataType to, const std::byte* src,
                            std::byte* dst, uint64_t n);

// One element of `dtype` holding `value`, by the rules for a binary64
// source. Complex64 and Complex128 give their width in zero bytes; types
// Cast does not convert give a single zero byte.
std::vector<uint8_t> encode_scalar_as_dtype(double value, ir::DataType dtype);

}  // namespace dovra::ep_cpu
