// Sequence operators: the element type a sequence carries from the operator
// that builds it, through edits, to the operators that take tensors out.
#include <gtest/gtest.h>

#include "handler_harness.hpp"

namespace dovra::shape_inference::testing {
namespace {


InferredValue seq(TensorType element) { return InferredValue{{}, {}, sequence_of(std::move(element))}; }
InferredValue seq_unknown_shape(DataType t) { return seq(TensorType{t, std::nullopt}); }
InferredType seq_type(DataType t, std::optional<Shape> shape) { return sequence_of(TensorType{t, std::move(shape)}); }

// What output 0 became: a container, a tensor type, or nothing.
struct SeqCase {
  const char* what;
  TestNode node;
  std::optional<InferredType> container = std::nullopt;
  std::optional<TensorType> type = std::nullopt;
};

void check(const SeqCase& k) {
  SCOPED_TRACE(k.what);
  const HandlerRun r = run_handler(k.node);
  ASSERT_FALSE(r.error) << r.error_text();
  EXPECT_EQ(r.outputs.at(0).container, k.container);
  EXPECT_EQ(r.type(), k.type);
  EXPECT_FALSE(r.values());
}

TEST(ContainerHandlersTest, BuildingSequences) {
  const SeqCase cases[] = {
      {"empty of dtype", {"SequenceEmpty", {}, {{"dtype", int_attr(7)}}}, seq_type(I64, std::nullopt)},
      {"empty with dtype 27", {"SequenceEmpty", {}, {{"dtype", int_attr(27)}}}, seq_type(F32, std::nullopt)},
      {"empty with dtype 0", {"SequenceEmpty", {}, {{"dtype", int_attr(0)}}}, seq_type(F32, std::nullopt)},
      {"empty with a float dtype", {"SequenceEmpty", {}, {{"dtype", float_attr(7)}}}, seq_type(F32, std::nullopt)},
      {"construct, equal shapes", {"SequenceConstruct", {typed(F32, {N, c(3)}), typed(F32, {N, c(3)})}},
       seq_type(F32, Shape{N, c(3)})},
      {"construct, differing extent", {"SequenceConstruct", {typed(F32, consts({2, 3})), typed(F32, consts({2, 5}))}},
       seq_type(F32, Shape{c(2), fresh(0)})},
      {"construct, differing rank", {"SequenceConstruct", {typed(F32, consts({2, 3})), typed(F32, consts({2, 3, 1}))}},
       seq_type(F32, std::nullopt)},
      {"construct, one unknown", {"SequenceConstruct", {typed(F32, consts({4})), unknown()}},
       seq_type(F32, std::nullopt)},
      {"construct, empty slot skipped",
       {"SequenceConstruct", {typed(F32, consts({4})), unknown()}, {}, 1, 21, "", false, {1}},
       seq_type(F32, consts({4}))},
      {"construct of nothing known", {"SequenceConstruct", {unknown()}}},
      {"insert into an empty sequence", {"SequenceInsert", {seq_unknown_shape(F32), typed(F32, consts({3}))}},
       seq_type(F32, std::nullopt)},
      {"insert, same element", {"SequenceInsert", {seq(tt(F32, consts({3}))), typed(F32, consts({3}))}},
       seq_type(F32, consts({3}))},
      {"insert, other extent", {"SequenceInsert", {seq(tt(F32, consts({4}))), typed(F32, consts({3}))}},
       seq_type(F32, Shape{fresh(0)})},
      {"insert an unknown tensor", {"SequenceInsert", {seq(tt(F32, consts({4}))), unknown()}},
       seq_type(F32, std::nullopt)},
      {"insert into an unknown sequence", {"SequenceInsert", {unknown(), typed(I64, consts({2}))}},
       seq_type(I64, consts({2}))},
      {"insert nothing known", {"SequenceInsert", {unknown(), unknown()}}},
      {"erase keeps the element", {"SequenceErase", {seq(tt(F32, {N})), unknown()}}, seq_type(F32, Shape{N})},
      {"erase of a tensor", {"SequenceErase", {typed(F32, {N})}}},
  };
  for (const SeqCase& k : cases) check(k);
}

TEST(ContainerHandlersTest, TakingTensorsOut) {
  const SeqCase cases[] = {
      {"length of anything", {"SequenceLength", {unknown()}}, std::nullopt, tt(I64, {})},
      {"at a known element", {"SequenceAt", {seq(tt(F32, {N, c(2)})), typed(I64, {})}}, std::nullopt,
       tt(F32, {N, c(2)})},
      {"at an element of unknown shape", {"SequenceAt", {seq_unknown_shape(F32), typed(I64, {})}}},
      {"at on a tensor", {"SequenceAt", {typed(F32, {N})}}},
      {"concat on the last axis", {"ConcatFromSequence", {seq(tt(F32, consts({2, 3})))}, {{"axis", int_attr(-1)}}},
       std::nullopt, tt(F32, {c(2), fresh(0)})},
      {"concat with a new axis", {"ConcatFromSequence", {seq(tt(F32, consts({2, 3})))},
                                  {{"axis", int_attr(-1)}, {"new_axis", int_attr(1)}}},
       std::nullopt, tt(F32, {c(2), c(3), fresh(0)})},
      {"concat of unknown", {"ConcatFromSequence", {unknown()}, {{"axis", int_attr(0)}}}},
      {"split keeps the axis", {"SplitToSequence", {typed(F32, consts({6, 4}))}}, seq_type(F32, consts({1, 4}))},
      {"split without keepdims", {"SplitToSequence", {typed(F32, consts({6, 4}))}, {{"keepdims", int_attr(0)}}},
       seq_type(F32, consts({4}))},
      {"split with sizes", {"SplitToSequence", {typed(F32, consts({6, 4})), int_vector({c(2), c(4)})},
                            {{"keepdims", int_attr(0)}}},
       seq_type(F32, Shape{fresh(0), c(4)})},
      {"split on the last axis", {"SplitToSequence", {typed(F32, {N, c(4)})}, {{"axis", int_attr(-1)}}},
       seq_type(F32, Shape{N, c(1)})},
  };
  for (const SeqCase& k : cases) check(k);
}

TEST(ContainerHandlersTest, Refusals) {
  struct Case {
    TestNode node;
    const char* text;
  };
  const Case cases[] = {
      {{"SequenceConstruct", {typed(F32, consts({1})), typed(I64, consts({1}))}},
       "op `SequenceConstruct`: sequence elements must share a dtype, found Float32 and Int64"},
      {{"SequenceInsert", {seq(tt(I64, consts({1}))), typed(F32, consts({1}))}},
       "op `SequenceInsert`: sequence elements must share a dtype, found Int64 and Float32"},
      {{"SplitToSequence", {typed(F32, {})}},
       "op `SplitToSequence`: input #0 has invalid rank 0 (input must have rank at least 1)"},
      {{"SplitToSequence", {typed(F32, consts({2, 3}))}, {{"axis", int_attr(-3)}}},
       "op `SplitToSequence`: axis -3 is outside [-2, 2)"},
      {{"SplitToSequence", {typed(F32, consts({2}))}, {{"axis", int_attr(INT64_MIN)}}},
       "op `SplitToSequence`: axis -9223372036854775808 is outside [-1, 1)"},
      {{"ConcatFromSequence", {unknown()}}, "op `ConcatFromSequence`: requires the mandatory 'axis' attribute"},
      {{"ConcatFromSequence", {seq(tt(F32, consts({2, 3})))}, {{"axis", float_attr(0)}}},
       "op `ConcatFromSequence`: requires the mandatory 'axis' attribute"},
      {{"ConcatFromSequence", {seq(tt(F32, consts({2, 3})))}, {{"axis", int_attr(2)}}},
       "op `ConcatFromSequence`: axis 2 is outside [-2, 2)"},
  };
  for (const Case& k : cases) {
    const HandlerRun r = run_handler(k.node);
    EXPECT_EQ(r.error_text(), k.text);
    EXPECT_FALSE(r.outputs.at(0).container);
    EXPECT_FALSE(r.type());
  }
}

}  // namespace
}  // namespace dovra::shape_inference::testing
