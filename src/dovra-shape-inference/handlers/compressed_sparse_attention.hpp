// CompressedSparseAttention (pkg.dovra, also accepted under com.microsoft):
// attention over a KV cache compressed along the sequence, every 4 or 128
// positions one cache record. Its row layouts ("cache_format") are shared
// with the CPU kernels, so the widths computed here must match theirs.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "dovra-shape-inference/infer_context.hpp"

namespace dovra::shape_inference {

// Element type and width in elements of one compressed cache row for a
// format, head width `head_dim` and rotary width `rope_dim`.
Result<std::pair<DataType, int64_t>, InferError> cache_layout(const InferContext& ctx, std::string_view format,
                                                               int64_t head_dim, int64_t rope_dim);

Result<void, InferError> infer_compressed_sparse_attention(InferContext& ctx);

}  // namespace dovra::shape_inference
