// The element types that cross the DLPack exchange, in both directions.
#pragma once

#include <cstdint>
#include <optional>

#include "dovra-dlpack/dlpack_abi.hpp"
#include "dovra-ir/data_type.hpp"

namespace dovra::dlpack {

// Empty for a type that does not cross (strings, complex, sub-byte, 8-bit floats).
std::optional<DLDataType> dl_type_for(ir::DataType t);
// Empty unless lanes is 1 and (code, bits) is one of ours.
std::optional<ir::DataType> data_type_for(DLDataType t);
// Bytes per element of a crossing type; also the alignment an import needs.
uint64_t element_size(DLDataType t);

}  // namespace dovra::dlpack
