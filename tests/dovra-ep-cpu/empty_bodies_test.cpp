// Every vector body the machine can run, and its scalar twin, given zero
// elements and null buffers (what an empty tensor hands them): none may read
// or write anything.
#include <gtest/gtest.h>

#include <cstddef>

#include "dovra-ep-cpu/kernels/clip/clip.hpp"
#include "dovra-ep-cpu/kernels/compare/compare.hpp"
#include "dovra-ep-cpu/kernels/convert/convert.hpp"
#include "dovra-ep-cpu/kernels/elementwise/fast_paths.hpp"
#include "dovra-ep-cpu/kernels/layernorm/layernorm.hpp"
#include "dovra-ep-cpu/kernels/rmsnorm/rmsnorm.hpp"
#include "dovra-ep-cpu/kernels/skip_norm/skip_norm.hpp"
#include "dovra-ep-cpu/kernels/softmax/softmax.hpp"
#include "dovra-ep-cpu/kernels/transpose/transpose_tiles.hpp"
#include "dovra-support/cpu_features.hpp"

namespace dovra::ep_cpu {
namespace {

template <class Variant, class Call>
void for_each_runnable(std::span<const Variant> table, Call call) {
  for (const Variant& v : table) {
    if (v.tier > support::detected_isa_tier()) continue;
    SCOPED_TRACE(std::string(v.name));
    call(v);
  }
}

TEST(EmptyBodies, NoBodyTouchesTheBuffersOfAnEmptyTensor) {
  const float* nf = nullptr;
  float* of = nullptr;
  for_each_runnable(compare_variants(), [&](const CompareVariant& v) {
    for (CompareOp op : {CompareOp::Equal, CompareOp::Greater, CompareOp::GreaterOrEqual,
                         CompareOp::Less, CompareOp::LessOrEqual})
      for (uint64_t step : {0, 1}) v.f32_compare(op, nf, nf, step, nullptr, 0);
  });
  for_each_runnable(clip_variants(), [&](const ClipVariant& v) { v.clip_f32(nf, of, 0, -1, 1); });
  for_each_runnable(convert_variants(), [&](const ConvertVariant& v) {
    v.f16_to_f32(nullptr, of, 0);
    v.f32_to_f16(nf, nullptr, 0);
    v.bf16_to_f32(nullptr, of, 0);
    v.f32_to_bf16(nf, nullptr, 0);
  });
  for_each_runnable(elementwise::arith_span_variants(), [&](const elementwise::ArithSpanVariant& v) {
    for (bool scalar : {false, true}) {
      v.f32(elementwise::ArithmeticOp::Sum, nf, scalar, nf, !scalar, of, 0);
      v.f64(elementwise::ArithmeticOp::Div, nullptr, scalar, nullptr, scalar, nullptr, 0);
    }
  });
  for_each_runnable(softmax_row_variants(), [&](const SoftmaxRowVariant& v) { v.row(nf, of, 0); });
  for_each_runnable(layer_norm_variants(), [&](const LayerNormVariant& v) {
    v.stats(nf, 0, 16, 1e-5f, of, of);
    v.scale_row(nf, of, 0, 0.0f, 1.0f, nf, nullptr);
  });
  for_each_runnable(rms_row_variants(), [&](const RmsRowVariant& v) {
    EXPECT_EQ(v.sum_squares(nf, 0), 0.0f);
    v.scale_row(nf, of, nf, 1.0f, 0);
  });
  for_each_runnable(add_skip_variants(), [&](const AddSkipVariant& v) {
    EXPECT_EQ(v.body(nf, nf, nullptr, of, 0), 0.0f);
  });
  for_each_runnable(tile_rows_variants(), [&](const TileRowsVariant& v) {
    v.body(nullptr, nullptr, 0, 0, 4, 0, 0);
  });
}

}  // namespace
}  // namespace dovra::ep_cpu
