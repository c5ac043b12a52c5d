// The `onnx` package's backend node tests through the whole load pipeline.
// Every model whose nodes (subgraphs included) all have a registered shape
// handler must load, and inference from the graph inputs alone must give
// each output the element type, rank and static dims the model declares and
// agree with onnx's own shape inference. The models and onnx's results come
// from tests/fixtures/pipeline/make_pipeline_models.py, run once here.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dovra-loader/decode_model_proto.hpp"
#include "dovra-loader/load_model.hpp"
#include "dovra-shape-inference/registry.hpp"
#include "fixtures/pipeline/pipeline_support.hpp"

namespace dovra::loader {
namespace {

namespace fs = std::filesystem;
namespace pipeline = dovra::testing::pipeline;
using pipeline::TypeText;

// Models of covered operators that do not load, each with the reason: the
// loader refuses the model, or a branch of If that the model never takes
// breaks an operator's rule (both branches are inferred). Entries go when
// the cause is fixed; the sweep fails for an entry that loads, so this list
// only shrinks.
constexpr const char* kAffineGrid2dBranch =
    "expanded AffineGrid: the graph Unsqueezes with a scalar axes input, which Unsqueeze refuses (input must be a 1-D tensor)";
constexpr const char* kAffineGrid3dBranch =
    "expanded AffineGrid: the untaken 2-D branch Splits the five-element size into four parts, which Split refuses";
constexpr const char* kSequenceMapRefused =
    "the loader refuses SequenceMap: the CPU provider cannot execute its body";
const std::map<std::string, std::string> kKnownLoadFailures = {
    {"test_affine_grid_2d_align_corners_expanded", kAffineGrid2dBranch},
    {"test_affine_grid_2d_expanded", kAffineGrid2dBranch},
    {"test_affine_grid_3d_align_corners_expanded", kAffineGrid3dBranch},
    {"test_affine_grid_3d_expanded", kAffineGrid3dBranch},
    {"test_loop13_seq",
     "the Loop body Unsqueezes with a scalar axes input, which Unsqueeze refuses (input must be a 1-D tensor)"},
    {"test_sequence_map_add_1_sequence_1_tensor", kSequenceMapRefused},
    {"test_sequence_map_add_2_sequences", kSequenceMapRefused},
    {"test_sequence_map_extract_shapes", kSequenceMapRefused},
    {"test_sequence_map_identity_1_sequence", kSequenceMapRefused},
    {"test_sequence_map_identity_1_sequence_1_tensor", kSequenceMapRefused},
    {"test_sequence_map_identity_2_sequences", kSequenceMapRefused},
};

// Why an output falls short, shared by the entries below. Most node tests
// feed shapes, axes, sizes and counts as graph inputs, whose values
// inference never sees; onnx still infers ranks and element types there,
// which the handlers leave open on purpose. The expanded models lose their
// types at the first node whose rule needs a value nothing before it knows.
constexpr const char* kAffineGridSize =
    "AffineGrid: the size is a graph input, and without its values the output is left unknown";
constexpr const char* kAttentionExpand =
    "expanded Attention: the K/V Expand target is concatenated with a Where result, which carries no known values; Expand without known target values is left unknown, and so is all that follows";
constexpr const char* kBatchNormStats =
    "BatchNormalization: only output 0 is inferred; the training-mode running mean and variance are left unknown";
constexpr const char* kCol2ImImage =
    "Col2Im: the image shape is a graph input, and without its values the output is left unknown";
constexpr const char* kCropShape =
    "CenterCropPad: the target shape is a graph input, so the cropped or padded axes get fresh symbols";
constexpr const char* kDataDependent =
    "the output extent depends on tensor contents: a fresh symbol";
constexpr const char* kDftAxis =
    "DFT: the axis is a graph input; without it every transformed extent is a fresh symbol";
constexpr const char* kExpandTarget =
    "Expand: the target shape is a graph input; a target whose values are unknown gives no output rank, so the output is left unknown";
constexpr const char* kLayerNormExpanded =
    "expanded LayerNormalization: the statistics shape comes from ConstantOfShape over a Neg result, which carries no known values, so it and the Reshapes to Mean and InvStdDev stay unknown";
constexpr const char* kLoopCount =
    "Loop: the iteration count is always a fresh symbol, even for a known trip count, and so is every stacked output's first extent";
constexpr const char* kLoopSlice =
    "Loop: the body slices by the iteration number, whose value is unknown, so the carried extent is a fresh symbol";
constexpr const char* kMelBins =
    "MelWeightMatrix: the bin counts are graph inputs, so both extents are fresh symbols";
constexpr const char* kOneHotDepth =
    "OneHot: the depth is a graph input, so the one-hot axis is a fresh symbol";
constexpr const char* kPads =
    "Pad: the pads (and axes) are graph inputs, so every padded axis is a fresh symbol";
constexpr const char* kRangeBounds =
    "Range: start, limit and delta are graph inputs, so the length is a fresh symbol";
constexpr const char* kReduceAxes =
    "Reduce: the axes are a graph input; axes present but unknown leave the output unknown";
constexpr const char* kResizeScales =
    "Resize: the scales or sizes are graph inputs; unknown ones make every output extent a fresh symbol";
constexpr const char* kRmsNormExpanded =
    "expanded RMSNormalization: the reduction axes come from Range, whose elements are never computed, so ReduceMean and all that follows stay unknown";
constexpr const char* kSliceInputs =
    "Slice: starts, ends, axes and steps are graph inputs, so the sliced extents are fresh symbols";
constexpr const char* kSplitSizes =
    "Split: the part sizes are a graph input, so each part's extent on the split axis is a fresh symbol";
constexpr const char* kStftFrames =
    "STFT: frame step and length are graph inputs, so the frame (and bin) counts are fresh symbols";
constexpr const char* kStringNormalizer =
    "StringNormalizer: stop-word removal can shorten the last axis, which is always a fresh symbol";
constexpr const char* kTileRepeats =
    "Tile: the repeats are a graph input, so every extent is a fresh symbol";
constexpr const char* kTopKK =
    "TopK: k is a graph input, so the selected axis is a fresh symbol";
constexpr const char* kUnpoolShape =
    "MaxUnpool: the output shape is a graph input, so the spatial extents are fresh symbols";
constexpr const char* kWindowSize =
    "window generators: the size is a graph input, so the length is a fresh symbol";

// Outputs where inference from the inputs alone does not reach what the
// model declares or what onnx infers, with the reason. Same rule: an entry
// that agrees now fails the sweep until it is removed.
const std::map<std::string, std::string> kKnownInferenceGaps = {
    {"test_constantofshape_float_ones/y",
     "the shape is a graph input: its values are only known at run time, so the output stays unknown"},
    {"test_constantofshape_int_shape_zero/y",
     "the shape is a graph input: its values are only known at run time, so the output stays unknown"},
    {"test_constantofshape_int_zeros/y",
     "the shape is a graph input: its values are only known at run time, so the output stays unknown"},
    {"test_reshape_allowzero_reordered/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_extended_dims/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_negative_dim/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_negative_extended_dims/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_one_dim/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_reduced_dims/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_reordered_all_dims/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_reordered_last_dims/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_zero_and_negative_dim/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_reshape_zero_dim/reshaped",
     "the target shape is a graph input: Reshape reads only known target values, so the output stays unknown"},
    {"test_squeeze/y",
     "the axes are a graph input: without known axes the output stays unknown"},
    {"test_squeeze_negative_axes/y",
     "the axes are a graph input: without known axes the output stays unknown"},
    {"test_unsqueeze_axis_0/y",
     "the axes are a graph input: the rank follows from their count, the extents stay unknown"},
    {"test_unsqueeze_axis_1/y",
     "the axes are a graph input: the rank follows from their count, the extents stay unknown"},
    {"test_unsqueeze_axis_2/y",
     "the axes are a graph input: the rank follows from their count, the extents stay unknown"},
    {"test_unsqueeze_negative_axes/y",
     "the axes are a graph input: the rank follows from their count, the extents stay unknown"},
    {"test_unsqueeze_three_axes/y",
     "the axes are a graph input: the rank follows from their count, the extents stay unknown"},
    {"test_unsqueeze_two_axes/y",
     "the axes are a graph input: the rank follows from their count, the extents stay unknown"},
    {"test_unsqueeze_unsorted_axes/y",
     "the axes are a graph input: the rank follows from their count, the extents stay unknown"},
    {"test_affine_grid_2d/grid", kAffineGridSize},
    {"test_affine_grid_2d_align_corners/grid", kAffineGridSize},
    {"test_affine_grid_3d/grid", kAffineGridSize},
    {"test_affine_grid_3d_align_corners/grid", kAffineGridSize},
    {"test_attention_23_boolmask_fullymasked_row_nan_robustness_expanded/Y", kAttentionExpand},
    {"test_attention_23_fullymasked_qk_matmul_output_mode3_zero_expanded/Y", kAttentionExpand},
    {"test_attention_23_fullymasked_qk_matmul_output_mode3_zero_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_24_fullymasked_qk_matmul_output_mode3_zero_expanded/Y", kAttentionExpand},
    {"test_attention_24_fullymasked_qk_matmul_output_mode3_zero_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_24_qk_matmul_output_mode3_softmax_precision_expanded/Y", kAttentionExpand},
    {"test_attention_24_qk_matmul_output_mode3_softmax_precision_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_3d_attn_mask_expanded/Y", kAttentionExpand},
    {"test_attention_3d_causal_bf16_expanded/Y", kAttentionExpand},
    {"test_attention_3d_causal_expanded/Y", kAttentionExpand},
    {"test_attention_3d_diff_heads_sizes_attn_mask_expanded/Y", kAttentionExpand},
    {"test_attention_3d_diff_heads_sizes_causal_expanded/Y", kAttentionExpand},
    {"test_attention_3d_diff_heads_sizes_expanded/Y", kAttentionExpand},
    {"test_attention_3d_diff_heads_sizes_scaled_expanded/Y", kAttentionExpand},
    {"test_attention_3d_diff_heads_sizes_softcap_expanded/Y", kAttentionExpand},
    {"test_attention_3d_diff_heads_with_past_and_present_expanded/Y", kAttentionExpand},
    {"test_attention_3d_expanded/Y", kAttentionExpand},
    {"test_attention_3d_gqa_attn_mask_expanded/Y", kAttentionExpand},
    {"test_attention_3d_gqa_causal_expanded/Y", kAttentionExpand},
    {"test_attention_3d_gqa_expanded/Y", kAttentionExpand},
    {"test_attention_3d_gqa_scaled_expanded/Y", kAttentionExpand},
    {"test_attention_3d_gqa_softcap_expanded/Y", kAttentionExpand},
    {"test_attention_3d_gqa_with_past_and_present_expanded/Y", kAttentionExpand},
    {"test_attention_3d_local_window_expanded/Y", kAttentionExpand},
    {"test_attention_3d_scaled_expanded/Y", kAttentionExpand},
    {"test_attention_3d_softcap_expanded/Y", kAttentionExpand},
    {"test_attention_3d_transpose_verification_expanded/Y", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_expanded/Y", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_qk_matmul_bias_expanded/Y", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_qk_matmul_bias_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_qk_matmul_expanded/Y", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_qk_matmul_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_qk_matmul_softcap_expanded/Y", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_qk_matmul_softcap_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_qk_matmul_softmax_expanded/Y", kAttentionExpand},
    {"test_attention_3d_with_past_and_present_qk_matmul_softmax_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_attn_mask_3d_causal_expanded/Y", kAttentionExpand},
    {"test_attention_4d_attn_mask_3d_expanded/Y", kAttentionExpand},
    {"test_attention_4d_attn_mask_4d_causal_expanded/Y", kAttentionExpand},
    {"test_attention_4d_attn_mask_4d_expanded/Y", kAttentionExpand},
    {"test_attention_4d_attn_mask_bool_4d_expanded/Y", kAttentionExpand},
    {"test_attention_4d_attn_mask_bool_expanded/Y", kAttentionExpand},
    {"test_attention_4d_attn_mask_causal_bf16_expanded/Y", kAttentionExpand},
    {"test_attention_4d_attn_mask_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_bf16_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_fp16_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_nonpad_attn_mask_composition_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_nonpad_batch_prefill_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_nonpad_continued_prefill_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_nonpad_negative_offset_structural_empty_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_padded_kv_bf16_expanded/Y", kAttentionExpand},
    {"test_attention_4d_causal_with_past_and_present_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_mask4d_padded_kv_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_sizes_attn_mask_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_sizes_causal_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_sizes_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_sizes_scaled_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_sizes_softcap_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_with_past_and_present_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_with_past_and_present_mask3d_expanded/Y", kAttentionExpand},
    {"test_attention_4d_diff_heads_with_past_and_present_mask4d_expanded/Y", kAttentionExpand},
    {"test_attention_4d_expanded/Y", kAttentionExpand},
    {"test_attention_4d_fp16_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_attn_mask_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_causal_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_causal_nonpad_decode_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_causal_nonpad_decode_fp16_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_scaled_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_softcap_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_with_past_and_present_expanded/Y", kAttentionExpand},
    {"test_attention_4d_gqa_with_past_and_present_fp16_expanded/Y", kAttentionExpand},
    {"test_attention_4d_padded_kv_bf16_expanded/Y", kAttentionExpand},
    {"test_attention_4d_scaled_expanded/Y", kAttentionExpand},
    {"test_attention_4d_softcap_expanded/Y", kAttentionExpand},
    {"test_attention_4d_softcap_neginf_mask_expanded/Y", kAttentionExpand},
    {"test_attention_4d_softcap_neginf_mask_poison_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_3d_mask_causal_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_3d_mask_causal_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_3d_mask_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_3d_mask_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_4d_mask_causal_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_4d_mask_causal_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_4d_mask_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_4d_mask_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_bias_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_past_and_present_qk_matmul_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_qk_matmul_bias_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_qk_matmul_bias_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_qk_matmul_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_qk_matmul_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_qk_matmul_softcap_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_qk_matmul_softcap_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_4d_with_qk_matmul_softmax_expanded/Y", kAttentionExpand},
    {"test_attention_4d_with_qk_matmul_softmax_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_bidirectional_window_expanded/Y", kAttentionExpand},
    {"test_attention_causal_boolmask_nan_robustness_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_default_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_ext_cache_float16_mask_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_ext_cache_rank2_mask_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_ext_cache_rank3_head_mask_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_ext_cache_rank4_batch_mask_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_gqa_rank4_mask_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_gqa_rank4_mask_expanded/qk_matmul_output", kAttentionExpand},
    {"test_attention_local_window_rank1_boolean_mask_expanded/Y", kAttentionExpand},
    {"test_attention_local_window_with_past_expanded/Y", kAttentionExpand},
    {"test_batchnorm_epsilon_training_mode/output_mean", kBatchNormStats},
    {"test_batchnorm_epsilon_training_mode/output_var", kBatchNormStats},
    {"test_batchnorm_example_training_mode/output_mean", kBatchNormStats},
    {"test_batchnorm_example_training_mode/output_var", kBatchNormStats},
    {"test_blackmanwindow/y", kWindowSize},
    {"test_blackmanwindow_expanded/y", kWindowSize},
    {"test_blackmanwindow_symmetric/y", kWindowSize},
    {"test_blackmanwindow_symmetric_expanded/y", kWindowSize},
    {"test_center_crop_pad_crop/y", kCropShape},
    {"test_center_crop_pad_crop_and_pad/y", kCropShape},
    {"test_center_crop_pad_crop_and_pad_expanded/y", kCropShape},
    {"test_center_crop_pad_crop_axes_chw/y", kCropShape},
    {"test_center_crop_pad_crop_axes_chw_expanded/y", kCropShape},
    {"test_center_crop_pad_crop_axes_hwc/y", kCropShape},
    {"test_center_crop_pad_crop_axes_hwc_expanded/y", kCropShape},
    {"test_center_crop_pad_crop_expanded/y", kCropShape},
    {"test_center_crop_pad_crop_negative_axes_hwc/y", kCropShape},
    {"test_center_crop_pad_crop_negative_axes_hwc_expanded/y", kCropShape},
    {"test_center_crop_pad_pad/y", kCropShape},
    {"test_center_crop_pad_pad_expanded/y", kCropShape},
    {"test_col2im/output", kCol2ImImage},
    {"test_col2im_5d/output", kCol2ImImage},
    {"test_col2im_dilations/output", kCol2ImImage},
    {"test_col2im_pads/output", kCol2ImImage},
    {"test_col2im_strides/output", kCol2ImImage},
    {"test_compress_0/output", kDataDependent},
    {"test_compress_1/output", kDataDependent},
    {"test_compress_bfloat16/output", kDataDependent},
    {"test_compress_default_axis/output", kDataDependent},
    {"test_compress_negative_axis/output", kDataDependent},
    {"test_constant_pad/y", kPads},
    {"test_constant_pad_axes/y", kPads},
    {"test_constant_pad_negative_axes/y", kPads},
    {"test_dft_irfft/y", kDftAxis},
    {"test_dft_rfft/y", kDftAxis},
    {"test_edge_pad/y", kPads},
    {"test_expand_dim_changed/expanded", kExpandTarget},
    {"test_expand_dim_unchanged/expanded", kExpandTarget},
    {"test_hammingwindow/y", kWindowSize},
    {"test_hammingwindow_expanded/y", kWindowSize},
    {"test_hammingwindow_symmetric/y", kWindowSize},
    {"test_hammingwindow_symmetric_expanded/y", kWindowSize},
    {"test_hannwindow/y", kWindowSize},
    {"test_hannwindow_expanded/y", kWindowSize},
    {"test_hannwindow_symmetric/y", kWindowSize},
    {"test_hannwindow_symmetric_expanded/y", kWindowSize},
    {"test_layer_normalization_2d_axis_negative_1_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_2d_axis_negative_1_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_2d_axis_negative_1_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_2d_axis_negative_1_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_2d_axis_negative_2_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_2d_axis_negative_2_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_2d_axis_negative_2_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_2d_axis_negative_2_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_1_epsilon_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_1_epsilon_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_1_epsilon_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_1_epsilon_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_2_epsilon_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_2_epsilon_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_2_epsilon_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_2_epsilon_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_3_epsilon_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_3_epsilon_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_3_epsilon_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_3d_axis_negative_3_epsilon_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_1_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_1_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_1_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_1_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_2_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_2_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_2_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_2_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_3_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_3_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_3_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_3_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_4_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_4_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_4_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_4d_axis_negative_4_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_layer_normalization_default_axis_expanded/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_default_axis_expanded/Mean", kLayerNormExpanded},
    {"test_layer_normalization_default_axis_expanded_ver18/InvStdDev", kLayerNormExpanded},
    {"test_layer_normalization_default_axis_expanded_ver18/Mean", kLayerNormExpanded},
    {"test_loop11/res_scan", kLoopSlice},
    {"test_loop11/res_y", kLoopSlice},
    {"test_maxunpool_export_with_output_shape/y", kUnpoolShape},
    {"test_melweightmatrix/output", kMelBins},
    {"test_nonmaxsuppression_center_point_box_format/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_flipped_coordinates/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_identical_boxes/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_iou_threshold_boundary/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_limit_output_size/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_single_box/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_suppress_by_IOU/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_suppress_by_IOU_and_scores/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_two_batches/selected_indices", kDataDependent},
    {"test_nonmaxsuppression_two_classes/selected_indices", kDataDependent},
    {"test_nonzero_example/result", kDataDependent},
    {"test_onehot_negative_indices/y", kOneHotDepth},
    {"test_onehot_out_of_range_indices/y", kOneHotDepth},
    {"test_onehot_with_axis/y", kOneHotDepth},
    {"test_onehot_with_bfloat16_values/y", kOneHotDepth},
    {"test_onehot_with_negative_axis/y", kOneHotDepth},
    {"test_onehot_without_axis/y", kOneHotDepth},
    {"test_range_bfloat16_type_positive_delta/output", kRangeBounds},
    {"test_range_bfloat16_type_positive_delta_expanded/output", kLoopCount},
    {"test_range_float16_type_positive_delta/output", kRangeBounds},
    {"test_range_float16_type_positive_delta_expanded/output", kLoopCount},
    {"test_range_float_type_positive_delta/output", kRangeBounds},
    {"test_range_float_type_positive_delta_expanded/output", kLoopCount},
    {"test_range_int32_type_negative_delta/output", kRangeBounds},
    {"test_range_int32_type_negative_delta_expanded/output", kLoopCount},
    {"test_reduce_l1_default_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_l1_default_axes_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_l1_default_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_l1_default_axes_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_l1_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_l1_do_not_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_l1_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_l1_do_not_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_l1_empty_set/reduced", kReduceAxes},
    {"test_reduce_l1_empty_set_expanded/reduced", kReduceAxes},
    {"test_reduce_l1_keep_dims_example/reduced", kReduceAxes},
    {"test_reduce_l1_keep_dims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_l1_keep_dims_random/reduced", kReduceAxes},
    {"test_reduce_l1_keep_dims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_l1_negative_axes_keep_dims_example/reduced", kReduceAxes},
    {"test_reduce_l1_negative_axes_keep_dims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_l1_negative_axes_keep_dims_random/reduced", kReduceAxes},
    {"test_reduce_l1_negative_axes_keep_dims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_default_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_l2_default_axes_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_default_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_l2_default_axes_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_l2_do_not_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_l2_do_not_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_empty_set/reduced", kReduceAxes},
    {"test_reduce_l2_empty_set_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_keep_dims_example/reduced", kReduceAxes},
    {"test_reduce_l2_keep_dims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_keep_dims_random/reduced", kReduceAxes},
    {"test_reduce_l2_keep_dims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_negative_axes_keep_dims_example/reduced", kReduceAxes},
    {"test_reduce_l2_negative_axes_keep_dims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_l2_negative_axes_keep_dims_random/reduced", kReduceAxes},
    {"test_reduce_l2_negative_axes_keep_dims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_asc_axes/reduced", kReduceAxes},
    {"test_reduce_log_sum_asc_axes_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_default/reduced", kReduceAxes},
    {"test_reduce_log_sum_default_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_desc_axes/reduced", kReduceAxes},
    {"test_reduce_log_sum_desc_axes_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_empty_set/reduced", kReduceAxes},
    {"test_reduce_log_sum_empty_set_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_default_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_default_axes_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_default_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_default_axes_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_do_not_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_do_not_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_empty_set/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_empty_set_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_negative_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_negative_axes_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_negative_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_log_sum_exp_negative_axes_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_log_sum_negative_axes/reduced", kReduceAxes},
    {"test_reduce_log_sum_negative_axes_expanded/reduced", kReduceAxes},
    {"test_reduce_max_bool_inputs/reduced", kReduceAxes},
    {"test_reduce_max_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_max_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_max_empty_set/reduced", kReduceAxes},
    {"test_reduce_max_empty_set_bool/reduced", kReduceAxes},
    {"test_reduce_max_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_max_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_max_negative_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_max_negative_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_mean_default_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_mean_default_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_mean_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_mean_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_mean_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_mean_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_mean_negative_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_mean_negative_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_min_bool_inputs/reduced", kReduceAxes},
    {"test_reduce_min_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_min_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_min_empty_set/reduced", kReduceAxes},
    {"test_reduce_min_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_min_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_min_negative_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_min_negative_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_prod_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_prod_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_prod_empty_set/reduced", kReduceAxes},
    {"test_reduce_prod_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_prod_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_prod_negative_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_prod_negative_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_default_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_sum_default_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_sum_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_empty_axes_input_noop/reduced", kReduceAxes},
    {"test_reduce_sum_empty_axes_input_noop_example/reduced", kReduceAxes},
    {"test_reduce_sum_empty_set/reduced", kReduceAxes},
    {"test_reduce_sum_empty_set_non_reduced_axis_zero/reduced", kReduceAxes},
    {"test_reduce_sum_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_sum_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_negative_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_sum_negative_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_square_default_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_sum_square_default_axes_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_sum_square_default_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_square_default_axes_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_sum_square_do_not_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_sum_square_do_not_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_sum_square_do_not_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_square_do_not_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_sum_square_empty_set/reduced", kReduceAxes},
    {"test_reduce_sum_square_empty_set_expanded/reduced", kReduceAxes},
    {"test_reduce_sum_square_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_sum_square_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_sum_square_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_square_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reduce_sum_square_negative_axes_keepdims_example/reduced", kReduceAxes},
    {"test_reduce_sum_square_negative_axes_keepdims_example_expanded/reduced", kReduceAxes},
    {"test_reduce_sum_square_negative_axes_keepdims_random/reduced", kReduceAxes},
    {"test_reduce_sum_square_negative_axes_keepdims_random_expanded/reduced", kReduceAxes},
    {"test_reflect_pad/y", kPads},
    {"test_resize_downsample_scales_cubic/Y", kResizeScales},
    {"test_resize_downsample_scales_cubic_A_n0p5_exclude_outside/Y", kResizeScales},
    {"test_resize_downsample_scales_cubic_align_corners/Y", kResizeScales},
    {"test_resize_downsample_scales_cubic_antialias/Y", kResizeScales},
    {"test_resize_downsample_scales_linear/Y", kResizeScales},
    {"test_resize_downsample_scales_linear_align_corners/Y", kResizeScales},
    {"test_resize_downsample_scales_linear_antialias/Y", kResizeScales},
    {"test_resize_downsample_scales_linear_half_pixel_symmetric/Y", kResizeScales},
    {"test_resize_downsample_scales_nearest/Y", kResizeScales},
    {"test_resize_downsample_sizes_cubic/Y", kResizeScales},
    {"test_resize_downsample_sizes_cubic_antialias/Y", kResizeScales},
    {"test_resize_downsample_sizes_linear_antialias/Y", kResizeScales},
    {"test_resize_downsample_sizes_linear_pytorch_half_pixel/Y", kResizeScales},
    {"test_resize_downsample_sizes_nearest/Y", kResizeScales},
    {"test_resize_downsample_sizes_nearest_not_larger/Y", kResizeScales},
    {"test_resize_downsample_sizes_nearest_not_smaller/Y", kResizeScales},
    {"test_resize_tf_crop_and_resize/Y", kResizeScales},
    {"test_resize_tf_crop_and_resize_axes_2_3/Y", kResizeScales},
    {"test_resize_tf_crop_and_resize_axes_3_2/Y", kResizeScales},
    {"test_resize_tf_crop_and_resize_extrapolation_value/Y", kResizeScales},
    {"test_resize_upsample_scales_cubic/Y", kResizeScales},
    {"test_resize_upsample_scales_cubic_A_n0p5_exclude_outside/Y", kResizeScales},
    {"test_resize_upsample_scales_cubic_align_corners/Y", kResizeScales},
    {"test_resize_upsample_scales_cubic_asymmetric/Y", kResizeScales},
    {"test_resize_upsample_scales_linear/Y", kResizeScales},
    {"test_resize_upsample_scales_linear_align_corners/Y", kResizeScales},
    {"test_resize_upsample_scales_linear_half_pixel_symmetric/Y", kResizeScales},
    {"test_resize_upsample_scales_nearest/Y", kResizeScales},
    {"test_resize_upsample_scales_nearest_axes_2_3/Y", kResizeScales},
    {"test_resize_upsample_scales_nearest_axes_3_2/Y", kResizeScales},
    {"test_resize_upsample_sizes_cubic/Y", kResizeScales},
    {"test_resize_upsample_sizes_nearest/Y", kResizeScales},
    {"test_resize_upsample_sizes_nearest_axes_2_3/Y", kResizeScales},
    {"test_resize_upsample_sizes_nearest_axes_3_2/Y", kResizeScales},
    {"test_resize_upsample_sizes_nearest_ceil_half_pixel/Y", kResizeScales},
    {"test_resize_upsample_sizes_nearest_floor_align_corners/Y", kResizeScales},
    {"test_resize_upsample_sizes_nearest_not_larger/Y", kResizeScales},
    {"test_resize_upsample_sizes_nearest_not_smaller/Y", kResizeScales},
    {"test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric/Y", kResizeScales},
    {"test_rms_normalization_2d_axis0_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_2d_axis1_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_2d_axis_negative_1_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_2d_axis_negative_2_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_3d_axis0_epsilon_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_3d_axis1_epsilon_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_3d_axis2_epsilon_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_3d_axis_negative_1_epsilon_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_3d_axis_negative_2_epsilon_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_3d_axis_negative_3_epsilon_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_4d_axis0_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_4d_axis1_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_4d_axis2_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_4d_axis3_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_4d_axis_negative_1_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_4d_axis_negative_2_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_4d_axis_negative_3_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_4d_axis_negative_4_expanded/Y", kRmsNormExpanded},
    {"test_rms_normalization_default_axis_expanded/Y", kRmsNormExpanded},
    {"test_slice/y", kSliceInputs},
    {"test_slice_default_axes/y", kSliceInputs},
    {"test_slice_default_steps/y", kSliceInputs},
    {"test_slice_end_out_of_bounds/y", kSliceInputs},
    {"test_slice_neg/y", kSliceInputs},
    {"test_slice_neg_steps/y", kSliceInputs},
    {"test_slice_negative_axes/y", kSliceInputs},
    {"test_slice_start_out_of_bounds/y", kSliceInputs},
    {"test_split_variable_parts_1d_opset13/output_1", kSplitSizes},
    {"test_split_variable_parts_1d_opset13/output_2", kSplitSizes},
    {"test_split_variable_parts_1d_opset18/output_1", kSplitSizes},
    {"test_split_variable_parts_1d_opset18/output_2", kSplitSizes},
    {"test_split_variable_parts_2d_opset13/output_1", kSplitSizes},
    {"test_split_variable_parts_2d_opset13/output_2", kSplitSizes},
    {"test_split_variable_parts_2d_opset18/output_1", kSplitSizes},
    {"test_split_variable_parts_2d_opset18/output_2", kSplitSizes},
    {"test_split_variable_parts_default_axis_opset13/output_1", kSplitSizes},
    {"test_split_variable_parts_default_axis_opset13/output_2", kSplitSizes},
    {"test_split_variable_parts_default_axis_opset18/output_1", kSplitSizes},
    {"test_split_variable_parts_default_axis_opset18/output_2", kSplitSizes},
    {"test_split_zero_size_splits_opset13/output_1", kSplitSizes},
    {"test_split_zero_size_splits_opset13/output_2", kSplitSizes},
    {"test_split_zero_size_splits_opset13/output_3", kSplitSizes},
    {"test_split_zero_size_splits_opset18/output_1", kSplitSizes},
    {"test_split_zero_size_splits_opset18/output_2", kSplitSizes},
    {"test_split_zero_size_splits_opset18/output_3", kSplitSizes},
    {"test_stft/output", kStftFrames},
    {"test_stft_with_window/output", kStftFrames},
    {"test_strnormalizer_export_monday_casesensintive_lower/y", kStringNormalizer},
    {"test_strnormalizer_export_monday_casesensintive_nochangecase/y", kStringNormalizer},
    {"test_strnormalizer_export_monday_casesensintive_upper/y", kStringNormalizer},
    {"test_strnormalizer_export_monday_empty_output/y", kStringNormalizer},
    {"test_strnormalizer_export_monday_insensintive_upper_twodim/y", kStringNormalizer},
    {"test_strnormalizer_nostopwords_nochangecase/y", kStringNormalizer},
    {"test_tile/z", kTileRepeats},
    {"test_tile_precomputed/z", kTileRepeats},
    {"test_top_k/indices", kTopKK},
    {"test_top_k/values", kTopKK},
    {"test_top_k_negative_axis/indices", kTopKK},
    {"test_top_k_negative_axis/values", kTopKK},
    {"test_top_k_same_values/indices", kTopKK},
    {"test_top_k_same_values/values", kTopKK},
    {"test_top_k_same_values_2d/indices", kTopKK},
    {"test_top_k_same_values_2d/values", kTopKK},
    {"test_top_k_same_values_largest/indices", kTopKK},
    {"test_top_k_same_values_largest/values", kTopKK},
    {"test_top_k_smallest/indices", kTopKK},
    {"test_top_k_smallest/values", kTopKK},
    {"test_top_k_uint64/indices", kTopKK},
    {"test_top_k_uint64/values", kTopKK},
    {"test_unique_bfloat16_sorted_without_axis/Y", kDataDependent},
    {"test_unique_bfloat16_sorted_without_axis/counts", kDataDependent},
    {"test_unique_bfloat16_sorted_without_axis/indices", kDataDependent},
    {"test_wrap_pad/y", kPads},
};

struct OutputRow {
  std::string name;
  TypeText declared;
  TypeText onnx;
  std::string onnx_error;  // when onnx refused the model
};

using onnx_std::GraphProto;

std::string domain_key(const std::string& domain) { return domain == "ai.onnx" ? std::string() : domain; }

// Nodes with subgraphs that the driver itself types from their bodies, with
// no registered handler: If, Loop, SequenceMap and, from opset 9 on, Scan,
// all of the default domain only.
bool driver_types_from_bodies(const onnx_std::NodeProto& n, uint64_t version) {
  if (!n.domain.empty()) return false;
  return n.op_type == "If" || n.op_type == "Loop" || n.op_type == "SequenceMap" ||
         (n.op_type == "Scan" && version >= 9);
}

// Every node of the graph or its attribute graphs that neither a registered
// handler nor the driver serves at the model's opset for its domain, as
// "domain::op_type opset", added to `out`.
void collect_unhandled(const shape_inference::ShapeInferenceRegistry& registry, const GraphProto& g,
                       const std::map<std::string, uint64_t>& opsets, std::set<std::string>& out) {
  for (const auto& n : g.node) {
    auto it = opsets.find(domain_key(n.domain));
    uint64_t version = it == opsets.end() ? 0 : it->second;
    if (!driver_types_from_bodies(n, version) && !registry.lookup(domain_key(n.domain), n.op_type, version))
      out.insert(n.domain + "::" + n.op_type + " " + std::to_string(version));
    for (const auto& a : n.attribute) {
      if (a.g) collect_unhandled(registry, *a.g, opsets, out);
      for (const auto& sub : a.graphs) collect_unhandled(registry, sub, opsets, out);
    }
  }
}

// Operators of the node tests that nothing serves yet, as "domain::op_type
// opset", with why. The einsum and recurrent handlers are still to come;
// the others have no shape rule here at all. An operator that gains a
// handler fails the sweep until it is taken off, and one missing from the
// list fails it too, so a lost registration shows up at once.
const std::map<std::string, std::string> kUncoveredOperators = {
    {"::Einsum 28", "einsum handler still to come"},
    {"::GRU 22", "recurrent handlers still to come"},
    {"::LSTM 22", "recurrent handlers still to come"},
    {"::RNN 22", "recurrent handlers still to come"},
    {"::BitCast 26", "no shape rule"},
    {"::ConvInteger 10", "no shape rule"},
    {"::CumProd 26", "no shape rule (the CPU provider runs it)"},
    {"::DeformConv 22", "no shape rule"},
    {"::ImageDecoder 20", "no shape rule"},
    {"::MatMulInteger 10", "no shape rule"},
    {"::Optional 16", "no shape rule"},
    {"::OptionalGetElement 16", "no shape rule"},
    {"::OptionalGetElement 28", "no shape rule"},
    {"::OptionalHasElement 16", "no shape rule"},
    {"::OptionalHasElement 28", "no shape rule"},
    {"::QLinearConv 10", "no shape rule"},
    {"::RegexFullMatch 20", "no shape rule"},
    {"::RoiAlign 22", "no shape rule"},
    {"::Scan 8", "Scan bodies are typed from opset 9 on"},
    {"::StringConcat 20", "no shape rule"},
    {"::StringSplit 20", "no shape rule"},
    {"::SwiGLU 28", "no shape rule"},
    {"::Upsample 9", "no shape rule"},
    {"ai.onnx.preview::FlexAttention 1", "no shape rule"},
    {"ai.onnx.preview.training::Adagrad 1", "no shape rule"},
    {"ai.onnx.preview.training::Adam 1", "no shape rule"},
    {"ai.onnx.preview.training::Momentum 1", "no shape rule"},
};

class NodeTestSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (pipeline::onnx_importable()) generated_ = new pipeline::GeneratedDir("node-tests");
  }
  static void TearDownTestSuite() {
    delete generated_;
    generated_ = nullptr;
  }
  void SetUp() override {
    if (generated_ == nullptr) GTEST_SKIP() << "the onnx package is not importable by " << pipeline::python();
    ASSERT_EQ(generated_->failure, "");
  }
  static inline pipeline::GeneratedDir* generated_ = nullptr;
};

TEST_F(NodeTestSweep, CoveredModelsLoadAndInferTheirDeclaredOutputs) {
  const fs::path root = generated_->path / "node";
  std::map<std::string, std::vector<OutputRow>> cases;
  for (const auto& row : pipeline::read_table(root / "manifest.tsv")) {
    OutputRow out{row.at(1), {std::stoi(row.at(2)), row.at(3)}, {}, {}};
    if (row.at(5).starts_with("!"))
      out.onnx_error = row.at(5);
    else
      out.onnx = {std::stoi(row.at(4)), row.at(5)};
    cases[row.at(0)].push_back(std::move(out));
  }
  ASSERT_GT(cases.size(), 1000u) << "the generator found too few node tests";

  const auto registry = shape_inference::ShapeInferenceRegistry::with_default_handlers();
  size_t covered = 0, loaded_count = 0, outputs_checked = 0;
  std::map<std::string, std::set<std::string>> uncovered_models;  // operator -> models
  std::set<std::string> listed_failures_seen, listed_gaps_seen;
  for (const auto& [name, outputs] : cases) {
    const std::string path = (root / name / "model.onnx").string();
    auto bytes = read_model_binary(path);
    ASSERT_TRUE(bytes) << name << ": " << bytes.error().display();
    auto proto = decode_model_proto(*bytes);
    ASSERT_TRUE(proto) << name << ": " << proto.error().display();
    std::map<std::string, uint64_t> opsets;
    for (const auto& o : proto->opset_import) opsets[domain_key(o.domain)] = static_cast<uint64_t>(o.version);
    if (!proto->graph) continue;
    std::set<std::string> unhandled;
    collect_unhandled(registry, *proto->graph, opsets, unhandled);
    if (!unhandled.empty()) {
      for (const std::string& op : unhandled) uncovered_models[op].insert(name);
      continue;
    }
    ++covered;
    SCOPED_TRACE(name);

    auto loaded = load_model_graph_from_path(path);
    if (auto known = kKnownLoadFailures.find(name); known != kKnownLoadFailures.end()) {
      listed_failures_seen.insert(name);
      EXPECT_FALSE(loaded) << "loads now: take it off the known load failures (" << known->second << ")";
      continue;
    }
    if (!loaded) {
      ADD_FAILURE() << "does not load: " << loaded.error().display();
      continue;
    }
    ++loaded_count;
    ir::Graph& g = loaded->graph;
    ASSERT_EQ(g.outputs.size(), outputs.size());
    // The manifest is sorted, so its rows follow the output names, not the
    // graph's output order: pair them by name.
    std::map<std::string, ir::ValueId> output_by_name;
    for (ir::ValueId id : g.outputs) output_by_name.emplace(g.value(id).name.value_or(""), id);
    ASSERT_EQ(output_by_name.size(), outputs.size()) << "graph outputs without distinct names";
    auto report = pipeline::reinfer(g);
    if (!report) {
      ADD_FAILURE() << "inference from the inputs alone fails: " << report.error().display();
      continue;
    }
    for (const OutputRow& row : outputs) {
      const std::string key = name + "/" + row.name;
      auto found = output_by_name.find(row.name);
      ASSERT_NE(found, output_by_name.end()) << key << " is not a graph output";
      const TypeText ours = pipeline::type_text(g, found->second);
      // Declared and ours: the same element type and rank, and every
      // declared static extent inferred as that same extent.
      bool like_declared = ours.elem == row.declared.elem && pipeline::agrees_with(ours, row.declared) &&
                           (row.declared.dims == "-" || ours.dims != "-");
      // A model onnx's own inference refuses (its function bodies can trip
      // it) leaves nothing to compare with there: the declared type alone
      // decides.
      bool like_onnx = !row.onnx_error.empty() ||
                       (pipeline::agrees_with(ours, row.onnx) && (row.onnx.elem == 0 || row.onnx.elem == ours.elem));
      ++outputs_checked;
      if (auto gap = kKnownInferenceGaps.find(key); gap != kKnownInferenceGaps.end()) {
        listed_gaps_seen.insert(key);
        EXPECT_FALSE(like_declared && like_onnx) << key << " agrees now: take it off the known gaps (" << gap->second
                                                 << ")";
        continue;
      }
      EXPECT_TRUE(like_declared) << key << ": ours " << ours.elem << " [" << ours.dims << "], declared "
                                 << row.declared.elem << " [" << row.declared.dims << "]";
      EXPECT_TRUE(like_onnx) << key << ": ours " << ours.elem << " [" << ours.dims << "], onnx " << row.onnx.elem
                             << " [" << row.onnx.dims << "]" << row.onnx_error;
    }
  }
  // A listed model that is no longer covered (or no longer exists) is stale.
  for (const auto& [name, reason] : kKnownLoadFailures)
    EXPECT_TRUE(listed_failures_seen.contains(name)) << name << " is not a covered node test: take it off";
  for (const auto& [key, reason] : kKnownInferenceGaps)
    EXPECT_TRUE(listed_gaps_seen.contains(key)) << key << " is not a covered output: take it off";

  for (const auto& [op, models] : uncovered_models) {
    std::cout << "uncovered: " << op << " in " << models.size() << " model(s), e.g. " << *models.begin() << "\n";
    EXPECT_TRUE(kUncoveredOperators.contains(op)) << op << " has no handler (" << *models.begin() << ")";
  }
  for (const auto& [op, reason] : kUncoveredOperators)
    EXPECT_TRUE(uncovered_models.contains(op)) << op << " is served now or gone: take it off (" << reason << ")";

  std::cout << "node tests: " << cases.size() << ", covered by the registered handlers: " << covered
            << ", loaded: " << loaded_count << ", outputs compared: " << outputs_checked << "\n";
  RecordProperty("covered", static_cast<int>(covered));
  // Every handler family is registered and control flow counts as served
  // (1760 models covered when this was raised); falling below this means
  // models stopped being recognised.
  EXPECT_GE(covered, 1750u);
}

}  // namespace
}  // namespace dovra::loader
