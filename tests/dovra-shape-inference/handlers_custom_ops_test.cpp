#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {

const DimExpr B = s(5), T = s(6), H = s(7), D = s(8), Q1 = s(9);



TEST(CustomOpHandlersTest, OutputTypes) {
  const InferredValue tokens = f32({T, c(4096)});
  const InferredValue state = f32({B, c(64), c(3)});
  TestNode no_past = ms("CausalConvWithState", {f32({B, c(64), T}), f32(consts({64, 1, 4})), unknown(), state}, {}, 2);
  no_past.absent = {3};
  auto no_past_with_weight = [&](InferredValue weight) {
    TestNode n = no_past;
    n.inputs[1] = std::move(weight);
    return n;
  };
  TestNode default_domain = no_past;
  default_domain.domain = "";
  default_domain.opset = 27;
  default_domain.absent = {};
  const Attrs heads = {{"q_num_heads", int_attr(8)}, {"kv_num_heads", int_attr(4)}};
  const OutputsCase cases[] = {
      {"moe copies input 0", ms("MoE", {tokens, unknown()}), {tt(F32, {T, c(4096)})}},
      {"block quantized moe", dovra_op("BlockQuantizedMoE", {tokens}), {tt(F32, {T, c(4096)})}},
      {"capacity append, input unknown", dovra_op("KvCacheCapacityAppend", {unknown()}), {std::nullopt}},
      {"rotary embedding copies input 0", ms("RotaryEmbedding", {typed(F16, {B, T, c(256)}), unknown()}),
       {tt(F16, {B, T, c(256)})}},
      // Without a past state the new one holds k - 1 steps of the k-tap
      // kernel, however long the input is.
      {"conv state without a past: k - 1 steps", no_past, {tt(F32, {B, c(64), T}), tt(F32, {B, c(64), c(3)})}},
      {"conv state, one-tap kernel", no_past_with_weight(f32(consts({64, 1, 1}))),
       {tt(F32, {B, c(64), T}), tt(F32, {B, c(64), c(0)})}},
      {"conv state, symbolic kernel", no_past_with_weight(f32({c(64), c(1), D})),
       {tt(F32, {B, c(64), T}), tt(F32, {B, c(64), DimExpr::sub(D, c(1))})}},
      {"conv state, kernel unknown", no_past_with_weight(unknown()), {tt(F32, {B, c(64), T}), std::nullopt}},
      {"conv state, kernel not of rank 3", no_past_with_weight(f32(consts({64, 4}))),
       {tt(F32, {B, c(64), T}), std::nullopt}},
      {"conv state, empty kernel", no_past_with_weight(f32(consts({64, 1, 0}))), {tt(F32, {B, c(64), T}), std::nullopt}},
      {"conv state keeps the past's layout (default domain)", default_domain,
       {tt(F32, {B, c(64), T}), tt(F32, {B, c(64), c(3)})}},
      {"linear attention", ms("LinearAttention", {f32({B, T, c(1024)}), unknown(), f32({B, T, c(512)})}, heads),
       {tt(F32, {B, T, c(1024)})}},
      {"linear attention, fewer query heads",
       ms("LinearAttention", {f32({B, T, c(1024)}), unknown(), f32({B, T, c(512)})},
          {{"q_num_heads", int_attr(2)}, {"kv_num_heads", int_attr(4)}}),
       {tt(F32, {B, T, c(512)})}},
      {"linear attention, width not divisible by kv heads",
       ms("LinearAttention", {f32({B, T, c(1024)}), unknown(), f32({B, T, c(510)})}, heads),
       {tt(F32, {B, T, DimExpr::overflowed()})}},
      {"linear attention without head counts, state passes through",
       ms("LinearAttention", {f32({B, T, c(1024)}), unknown(), f32({B, T, c(512)}), state}, {}, 2),
       {std::nullopt, tt(F32, {B, c(64), c(3)})}},
      {"gather block quantized, 4-bit packed bytes",
       ms("GatherBlockQuantized", {typed(U8, {s(10), c(2048)}), typed(DataType::Int64, {B, T}), typed(F16, {s(10), c(64)})}),
       {tt(F16, {B, T, c(4096)})}},
      {"gather block quantized, int4 counts elements",
       ms("GatherBlockQuantized", {typed(DataType::Int4, {s(10), c(4096)}), typed(DataType::Int64, {B, T}), typed(F16, {})}),
       {tt(F16, {B, T, c(4096)})}},
      {"gather block quantized, 8 bits",
       ms("GatherBlockQuantized", {typed(U8, {s(10), c(2048)}), typed(DataType::Int64, {B, T}), typed(F16, {})},
          {{"bits", int_attr(8)}}),
       {tt(F16, {B, T, c(2048)})}},
      {"gather block quantized, other axis",
       ms("GatherBlockQuantized", {typed(U8, {s(10), c(2048)}), typed(DataType::Int64, {B, T}), typed(F16, {})},
          {{"gather_axis", int_attr(1)}}),
       {std::nullopt}},
      {"gather block quantized, rank-1 data",
       ms("GatherBlockQuantized", {typed(U8, {c(2048)}), typed(DataType::Int64, {B, T}), typed(F16, {})}), {std::nullopt}},
      {"index share with a past",
       dovra_op("IndexShare", {f32({B, H, T, D}), typed(F16, {B, H, c(7), D}), unknown(), f32({B, H, c(100), D})}, {}, 3),
       {tt(F32, {B, H, T, D}), tt(F16, {B, H, c(107), D}), tt(F16, {B, H, c(107), D})}},
      {"index share with a past of unknown shape",
       dovra_op("IndexShare", {f32({B, H, T, D}), f32({B, H, c(7), D}), unknown(), unknown()}, {}, 3),
       {tt(F32, {B, H, T, D}), tt(F32, {B, H, fresh(0), D}), tt(F32, {B, H, fresh(0), D})}, 1},
      {"index share without a past", dovra_op("IndexShare", {f32({B, H, T, D}), f32({B, H, c(7), D})}, {}, 3),
       {tt(F32, {B, H, T, D}), tt(F32, {B, H, c(7), D}), tt(F32, {B, H, c(7), D})}},
      {"index share with two outputs writes only the first",
       dovra_op("IndexShare", {f32({B, H, T, D}), f32({B, c(7)})}, {}, 2), {tt(F32, {B, H, T, D}), std::nullopt}},
      {"sparse kv gather", dovra_op("SparseKvGather", {f32({B, H, T, D}), typed(DataType::Int32, {B, H, c(4), c(16)})}),
       {tt(F32, {B, H, c(4), c(16), D})}},
      {"varlen attention", dovra_op("VarlenAttention", {f32({T, c(8), c(64)}), unknown(), f32({s(11), c(2), c(128)})}),
       {tt(F32, {T, c(8), c(128)})}},
  };
  for (const OutputsCase& k : cases) check(k);
}

TEST(CustomOpHandlersTest, Refusals) {
  const InferredValue r4 = f32({B, H, T, D});
  const struct {
    TestNode node;
    std::string error;
  } cases[] = {
      {ms("MoE", {unknown()}, {}, 2), "op `MoE`: expected exactly 1 output(s) inputs, found 2"},
      {dovra_op("SparseKvGather", {r4, r4}, {}, 0), "op `SparseKvGather`: expected exactly 1 output(s) inputs, found 0"},
      {dovra_op("IndexShare", {f32({B, T, D})}, {}, 3), "op `IndexShare`: input #0 has invalid rank 3 (expected rank 4)"},
      {dovra_op("SparseKvGather", {r4, f32({B, T})}), "op `SparseKvGather`: input #1 has invalid rank 2 (expected rank 4)"},
      {dovra_op("VarlenAttention", {f32({T, c(64)}), unknown(), unknown()}),
       "op `VarlenAttention`: input #0 has invalid rank 2 (expected rank 3)"},
      {ms("LinearAttention", {unknown()}, {{"q_num_heads", float_attr(8)}}), "op `LinearAttention`: q_num_heads must be an integer"},
      {ms("LinearAttention", {unknown()}, {{"kv_num_heads", text_attr("4")}}), "op `LinearAttention`: kv_num_heads must be an integer"},
      {ms("GatherBlockQuantized", {unknown()}, {{"bits", float_attr(4)}}), "op `GatherBlockQuantized`: bits must be an integer"},
  };
  for (const auto& k : cases) EXPECT_EQ(run_handler(k.node).error_text(), k.error);
}

TEST(CustomOpHandlersTest, IndexShareWritesOutput0BeforeCheckingInput1) {
  const HandlerRun r = run_handler(dovra_op("IndexShare", {f32({B, H, T, D}), f32({B, H, D})}, {}, 3));
  EXPECT_EQ(r.error_text(), "op `IndexShare`: input #1 has invalid rank 3 (expected rank 4)");
  EXPECT_EQ(r.type(0), tt(F32, {B, H, T, D}));
}

// ---- CompressedSparseAttention ----------------------------------------------

InferredValue total_length(int64_t t) {
  return with_values(typed(DataType::Int64, {}), ShapeData::scalar(DataType::Int64, c(t)));
}

TestNode csa(Attrs attrs, size_t outputs, std::optional<int64_t> total = std::nullopt, std::string domain = "pkg.dovra") {
  std::vector<InferredValue> inputs(10, unknown());
  inputs[0] = typed(F16, {B, Q1, c(64), c(512)});
  if (total) inputs[9] = total_length(*total);
  return {"CompressedSparseAttention", std::move(inputs), std::move(attrs), outputs, 1, std::move(domain)};
}

Attrs ratio128(std::optional<std::string> format = std::nullopt) {
  Attrs a = {{"compression_ratio", int_attr(128)}, {"num_heads", int_attr(64)}, {"head_dim", int_attr(512)},
             {"qk_rope_head_dim", int_attr(64)}};
  if (format) a["cache_format"] = text_attr(*format);
  return a;
}

Attrs ratio4() {
  Attrs a = ratio128("fp8_e4m3_block64");
  a["compression_ratio"] = int_attr(4);
  a["index_num_heads"] = int_attr(64);
  a["index_head_dim"] = int_attr(128);
  a["index_topk"] = int_attr(512);
  return a;
}

TEST(CompressedSparseAttentionTest, Ratio128CacheLayouts) {
  const TensorType out0 = tt(F32, {B, Q1, c(64), c(512)});
  const TensorType carry = tt(F32, {B, c(128), c(2), c(512)});
  const OutputsCase cases[] = {
      // 1000 positions make 7 complete records of 128.
      {"f32 by default", csa(ratio128(), 3, 1000), {out0, tt(F32, {B, c(7), c(512)}), carry}},
      {"fp8 rows: 7 blocks of 65 bytes and 2 bytes per rotary value", csa(ratio128("fp8_e4m3_block64"), 3, 1000),
       {out0, tt(U8, {B, c(7), c(583)}), carry}},
      {"fp4 rows: half a byte per value and a scale per 32", csa(ratio128("fp4_e2m1_block32"), 3, 1000, "com.microsoft"),
       {out0, tt(U8, {B, c(7), c(272)}), carry}},
  };
  for (const OutputsCase& k : cases) check(k);
}

TEST(CompressedSparseAttentionTest, Ratio4IndexOutputs) {
  HandlerRun r = run_handler(csa(ratio4(), 6));
  ASSERT_FALSE(r.error) << r.error_text();
  const DimExpr compressed = fresh(0), selected = fresh(1);
  EXPECT_EQ(r.type(1), tt(U8, {B, compressed, c(583)}));
  EXPECT_EQ(r.type(2), tt(F32, {B, c(8), c(2), c(1024)}));
  EXPECT_EQ(r.type(3), tt(U8, {B, compressed, c(68)}));
  EXPECT_EQ(r.type(4), tt(F32, {B, c(8), c(2), c(256)}));
  EXPECT_EQ(r.type(5), tt(DataType::Int32, {B, c(64), Q1, selected}));
  EXPECT_EQ(r.fresh.size(), 2u);

  r = run_handler(csa(ratio4(), 6, 400));
  EXPECT_EQ(r.type(3), tt(U8, {B, c(100), c(68)}));
  EXPECT_EQ(r.type(5), tt(DataType::Int32, {B, c(64), Q1, c(100)}));
  r = run_handler(csa(ratio4(), 5, 130));
  EXPECT_EQ(r.type(1), tt(U8, {B, c(32), c(583)}));
  EXPECT_TRUE(r.fresh.empty());
}

TEST(CompressedSparseAttentionTest, Refusals) {
  const auto with = [](Attrs a, std::string name, AttributeValue v) {
    a[name] = std::move(v);
    return a;
  };
  const auto without = [](Attrs a, std::string name) {
    a.erase(name);
    return a;
  };
  const std::string op = "op `CompressedSparseAttention`: ";
  const struct {
    TestNode node;
    std::string error;
  } cases[] = {
      {csa(with(ratio128(), "compression_ratio", int_attr(8)), 3), op + "compression_ratio must be 4 or 128, got 8"},
      {csa(with(ratio128(), "compression_ratio", int_attr(0)), 3), op + "compression_ratio must be positive, got 0"},
      {csa(without(ratio128(), "num_heads"), 3), op + "attribute `num_heads` is missing or has the wrong type"},
      {csa(with(ratio128(), "head_dim", float_attr(512)), 3), op + "attribute `head_dim` is missing or has the wrong type"},
      {csa(with(ratio128(), "qk_rope_head_dim", int_attr(-1)), 3), op + "qk_rope_head_dim must be non-negative, got -1"},
      {csa(with(ratio128(), "qk_rope_head_dim", text_attr("64")), 3), op + "qk_rope_head_dim must be an integer"},
      {csa(with(ratio128(), "cache_format", int_attr(1)), 3), op + "cache_format must be a string"},
      {csa(ratio128("bf16"), 3), op + "unsupported cache_format 'bf16'"},
      // A negative non-rotary width is refused even when it is a multiple of 64.
      {csa(with(with(ratio128("fp8_e4m3_block64"), "head_dim", int_attr(64)), "qk_rope_head_dim", int_attr(128)), 3),
       op + "non-RoPE head width must be non-negative and divisible by 64"},
      {csa(with(with(ratio128("fp8_e4m3_block64"), "head_dim", int_attr(100)), "qk_rope_head_dim", int_attr(0)), 3),
       op + "non-RoPE head width must be non-negative and divisible by 64"},
      {csa(with(ratio128("fp8_e4m3_block64"), "head_dim", int_attr(INT64_MAX - 63)), 3), op + "FP8 cache width overflow"},
      {csa(with(ratio128("fp4_e2m1_block32"), "head_dim", int_attr(48)), 3), op + "FP4 logical width 48 must be divisible by 32"},
      {csa(ratio128(), 2), op + "expected exactly 3 outputs for compression_ratio=128 inputs, found 2"},
      {csa(ratio4(), 4), op + "expected 5 or 6 outputs for compression_ratio=4 inputs, found 4"},
      {csa(with(ratio4(), "cache_format", text_attr("f32")), 5), op + "compression_ratio=4 requires cache_format='fp8_e4m3_block64'"},
      {csa(without(ratio4(), "index_topk"), 5), op + "attribute `index_topk` is missing or has the wrong type"},
      {csa(with(ratio4(), "index_head_dim", int_attr(100)), 5), op + "FP4 logical width 100 must be divisible by 32"},
      {csa(with(ratio4(), "index_head_dim", int_attr(int64_t{1} << 62)), 5), op + "index_head_dim doubled width overflow"},
  };
  for (const auto& k : cases) EXPECT_EQ(run_handler(k.node).error_text(), k.error);
  // A query of the wrong rank is refused before any attribute is read.
  TestNode bad = csa({}, 3);
  bad.inputs[0] = f32({B, c(64)});
  EXPECT_EQ(run_handler(bad).error_text(), op + "input #0 has invalid rank 2 (expected rank 4)");
}

}  // namespace
}  // namespace dovra::shape_inference::testing
