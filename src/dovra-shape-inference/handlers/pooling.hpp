// Sliding-window operators (Conv, ConvTranspose, the windowed and global
// pools, MaxUnpool) and the padding and grid operators (Pad, GridSample,
// AffineGrid), with the attribute readers and window arithmetic they share.
//
// Window extents are computed exactly in 128 bits. An extent the operator
// cannot produce (a kernel wider than the padded input, a negative or
// oversized result, a non-positive stride) is refused rather than wrapped or
// clamped, so a broken model fails at load time instead of in a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dovra-shape-inference/infer_context.hpp"
#include "dovra-shape-inference/registry.hpp"

namespace dovra::shape_inference {

// The "auto_pad" attribute; any text other than the three below (the
// standard NOTSET among them) and a missing or non-text value read as NotSet.
enum class AutoPad : uint8_t { NotSet, SameUpper, SameLower, Valid };

AutoPad read_auto_pad(const InferContext& ctx);

// The integer-list attribute cut or extended to exactly `n` entries with
// `fill`; n copies of `fill` when absent or not an integer list.
std::vector<int64_t> read_ints_fitted(const InferContext& ctx, std::string_view name, size_t n, int64_t fill);

// The integer-list attribute, which must have exactly `n` entries; when
// absent it is refused if `required`, else n ones or n zeros.
Result<std::vector<int64_t>, InferError> read_spatial_ints(const InferContext& ctx, std::string_view name, size_t n,
                                                           bool fill_ones, bool required);

// The number of pooling windows over an input extent `d` (exact): floor mode
// never gives less than 0; ceil mode drops a last window that would start
// past the input and the start padding. `s` must be above 0.
Result<__int128, InferError> pool_output_extent(std::string_view op, __int128 d, int64_t k, int64_t s, int64_t dil,
                                                int64_t pad_begin, int64_t pad_end, bool ceil_mode);

Result<void, InferError> infer_conv(InferContext& ctx);
Result<void, InferError> infer_conv_transpose(InferContext& ctx);
// MaxPool, AveragePool and LpPool.
Result<void, InferError> infer_pool(InferContext& ctx);
// GlobalAveragePool, GlobalMaxPool and GlobalLpPool.
Result<void, InferError> infer_global_pool(InferContext& ctx);
Result<void, InferError> infer_max_unpool(InferContext& ctx);

Result<void, InferError> infer_pad(InferContext& ctx);
Result<void, InferError> infer_grid_sample(InferContext& ctx);
Result<void, InferError> infer_affine_grid(InferContext& ctx);

// The window operators, then Pad, GridSample and AffineGrid.
void register_pooling_handlers(ShapeInferenceRegistry& registry);

// ---- shared by the window handlers' files -------------------------------------

namespace window {

// "expected [N, C, D1, …]" for input 0 of the given rank.
InferError rank_error(std::string_view op, size_t rank);
// Refuses a non-positive kernel (when known), stride or dilation.
Result<void, InferError> require_positive(std::string_view op, std::optional<int64_t> kernel, int64_t stride,
                                          int64_t dilation);
// The dilated kernel extent (k - 1) * d + 1 of positive operands.
__int128 effective_kernel(int64_t k, int64_t d);
// Refuses a kernel wider than the (padded) input it slides over.
Result<void, InferError> require_fits(std::string_view op, __int128 effective, __int128 padded);
// "ceil_mode": set by an integer other than 0.
bool ceil_mode(const InferContext& ctx);

}  // namespace window

}  // namespace dovra::shape_inference
