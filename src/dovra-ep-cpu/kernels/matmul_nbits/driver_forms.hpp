// The prepared weight form each quantised driver reads, for one call: from
// the kernel's cell for constant weights (built, placed and stored on first
// use), else built for this call only.
#pragma once

#include <memory>

#include "dovra-ep-cpu/kernels/matmul_nbits/generic_path.hpp"

namespace dovra::ep_cpu::nbits {

using FormResult = std::shared_ptr<const void>;

ep::EpResult<std::shared_ptr<const PackedInt4Weights>> packed_int4_form(const NbitsCall& call);
// The shared packed cell; `nibble` names the 4-bit nibble path in its fault.
ep::EpResult<std::shared_ptr<const NbitsPackedWeights>> packed_form(const NbitsCall& call,
                                                                    bool nibble);
ep::EpResult<std::shared_ptr<const Int8PrepackedWeights>> int8_prepack_form(const NbitsCall& call);
// The int8 prepack's column tiles.
ep::EpResult<std::shared_ptr<const Int8ColumnTiles>> int8_column_tiles_form(const NbitsCall& call);
ep::EpResult<std::shared_ptr<const U8PrepackedWeights>> u8_prepack_form(const NbitsCall& call);

}  // namespace dovra::ep_cpu::nbits
