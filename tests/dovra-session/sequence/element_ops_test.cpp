// The sequence operator bodies: positions, erase and insert, construction,
// split views, and concatenation or stacking, with their refusal texts.
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/sequence/concat.hpp"
#include "dovra-session/sequence/element_ops.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using testing::CountingProvider;

// Float32 values 0, 1, 2, ... in one shared allocation.
std::shared_ptr<SharedTensorBuffer> counting_buffer(const std::shared_ptr<CountingProvider>& p, size_t count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), 0.0f);
  auto t = Tensor::from_raw_in(p, DataType::Float32, {count},
                               std::span(reinterpret_cast<const uint8_t*>(values.data()), count * 4));
  return SharedTensorBuffer::from_tensor(std::move(t).value());
}

SequenceTensor element(const std::shared_ptr<SharedTensorBuffer>& b, std::vector<uint64_t> shape,
                       DataType dtype = DataType::Float32, uint64_t offset = 0) {
  return SequenceTensor::create(b, dtype, std::move(shape), {}, offset).value();
}

std::vector<float> floats(const SequenceTensor& e) {
  std::vector<uint8_t> bytes = e.contiguous_bytes().value();
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string text(const SequenceError& e) { return to_session_error(e).display(); }

struct Fixture {
  std::shared_ptr<CountingProvider> provider = std::make_shared<CountingProvider>();
  std::shared_ptr<SharedTensorBuffer> buffer = counting_buffer(provider, 64);
  // Three elements of one allocation: [2] at 0, [3] at 8, [1] at 20 bytes.
  SequenceValue three() {
    return sequence_construct({element(buffer, {2}), element(buffer, {3}, DataType::Float32, 8),
                               element(buffer, {1}, DataType::Float32, 20)})
        .value();
  }
};

TEST(SequenceElementOps, Positions) {
  Fixture f;
  SequenceValue seq = f.three();
  EXPECT_EQ(floats(sequence_at(seq, -1).value()), (std::vector<float>{5}));
  EXPECT_EQ(sequence_at(seq, 0).value().buffer(), f.buffer);  // shared, not copied
  struct Case {
    int64_t position;
    const char* error;
  };
  const Case refused[] = {
      {3, "Sequence op SequenceAt: SequenceAt index 3 is out of bounds for a sequence of length 3 (valid range [-3, 2])"},
      {-4, "Sequence op SequenceAt: SequenceAt index -4 is out of bounds for a sequence of length 3 (valid range [-3, 2])"},
  };
  for (const Case& c : refused) EXPECT_EQ(text(sequence_at(seq, c.position).error()), c.error);
  EXPECT_EQ(text(sequence_at(SequenceValue::empty(DataType::Float32), 0).error()),
            "Sequence op SequenceAt: SequenceAt index 0 is out of bounds for a sequence of length 0 (valid range "
            "empty (no valid indices))");
}

TEST(SequenceElementOps, EraseAndInsert) {
  Fixture f;
  SequenceValue seq = f.three();
  auto shapes = [](const SequenceValue& s) {
    std::vector<std::vector<uint64_t>> out;
    for (const SequenceTensor& e : s.elements) out.push_back(e.shape());
    return out;
  };
  using Shapes = std::vector<std::vector<uint64_t>>;
  EXPECT_EQ(shapes(sequence_erase(seq, std::nullopt).value()), (Shapes{{2}, {3}}));
  EXPECT_EQ(shapes(sequence_erase(seq, -3).value()), (Shapes{{3}, {1}}));
  EXPECT_EQ(seq.length(), 3u);  // the input is never changed
  EXPECT_EQ(text(sequence_erase(SequenceValue::empty(DataType::Float32), 0).error()),
            "Sequence op SequenceErase: SequenceErase cannot erase from an empty sequence");

  SequenceTensor four = element(f.buffer, {4});
  EXPECT_EQ(shapes(sequence_insert(seq, four, std::nullopt).value()), (Shapes{{2}, {3}, {1}, {4}}));
  EXPECT_EQ(shapes(sequence_insert(seq, four, 3).value()), (Shapes{{2}, {3}, {1}, {4}}));
  EXPECT_EQ(shapes(sequence_insert(seq, four, -3).value()), (Shapes{{4}, {2}, {3}, {1}}));
  EXPECT_EQ(shapes(sequence_insert(seq, four, -1).value()), (Shapes{{2}, {3}, {4}, {1}}));
  EXPECT_EQ(text(sequence_insert(seq, four, 4).error()),
            "Sequence op SequenceInsert: SequenceInsert index 4 is out of bounds for a sequence of length 3 (valid "
            "range [-3, 3])");
  EXPECT_EQ(text(sequence_insert(seq, element(f.buffer, {2}, DataType::Float16), std::nullopt).error()),
            "Sequence op SequenceInsert: SequenceInsert element dtype Float16 does not match expected Float32; ONNX "
            "sequences are homogeneous. To fix: Cast the tensor to Float32");
  EXPECT_EQ(text(sequence_construct({element(f.buffer, {1}), element(f.buffer, {1}),
                                     element(f.buffer, {1}, DataType::Int64)})
                     .error()),
            "Sequence op SequenceConstruct: SequenceConstruct element 2 dtype Int64 does not match expected Float32; "
            "ONNX sequences are homogeneous. To fix: Cast the tensor to Float32");
  EXPECT_EQ(text(sequence_construct({}).error()),
            "Sequence op SequenceConstruct: SequenceConstruct requires at least one tensor; use "
            "SequenceValue::empty(dtype) for an empty sequence");
}

TEST(SequenceElementOps, SplitsAreViews) {
  Fixture f;
  struct Case {
    std::vector<uint64_t> shape;
    int64_t axis;
    SplitSpec split;
    bool keepdims;
    std::vector<std::vector<uint64_t>> shapes;
    std::vector<uint64_t> offsets;
    const char* error;
  };
  using Shapes = std::vector<std::vector<uint64_t>>;
  const Case cases[] = {
      {{5, 2}, 0, {SplitSpec::Chunk{2}}, true, Shapes{{2, 2}, {2, 2}, {1, 2}}, {0, 16, 32}, nullptr},
      {{3, 4}, 1, {}, false, Shapes{{3}, {3}, {3}, {3}}, {0, 4, 8, 12}, nullptr},
      {{3, 4}, -1, {}, true, Shapes{{3, 1}, {3, 1}, {3, 1}, {3, 1}}, {0, 4, 8, 12}, nullptr},
      {{5}, 0, {SplitSpec::Sizes{{2, 0, 3}}}, true, Shapes{{2}, {0}, {3}}, {0, 8, 8}, nullptr},
      {{0, 2}, 0, {SplitSpec::Chunk{2}}, true, Shapes{}, {}, nullptr},
      {{5}, 0, {SplitSpec::Sizes{{2, 2}}}, true, {}, {},
       "Sequence op SplitToSequence: SplitToSequence has invalid split specification: sizes sum to 4, but axis 0 "
       "has extent 5"},
      {{5}, 0, {SplitSpec::Sizes{{6, -1}}}, true, {}, {},
       "Sequence op SplitToSequence: SplitToSequence has invalid split specification: size -1 must be non-negative"},
      {{5}, 0, {SplitSpec::Chunk{0}}, true, {}, {},
       "Sequence op SplitToSequence: SplitToSequence has invalid split specification: scalar chunk size 0 must be "
       "positive"},
      {{5}, 1, {}, true, {}, {}, "Sequence op SplitToSequence: SplitToSequence axis 1 is invalid for rank 1"},
      {{}, 0, {}, true, {}, {}, "Sequence op SplitToSequence: SplitToSequence axis 0 is invalid for rank 0"},
  };
  for (const Case& c : cases) {
    auto got = split_to_sequence(element(f.buffer, c.shape), c.axis, c.split, c.keepdims);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(text(got.error()), c.error);
      continue;
    }
    ASSERT_TRUE(got) << text(got.error());
    ASSERT_EQ(got->length(), c.shapes.size());
    for (size_t i = 0; i < c.shapes.size(); ++i) {
      EXPECT_EQ(got->elements[i].shape(), c.shapes[i]);
      EXPECT_EQ(got->elements[i].byte_offset(), c.offsets[i]);
      EXPECT_EQ(got->elements[i].buffer(), f.buffer);
    }
  }
  // A column of a [3, 4] split along axis 1 reads with stride 4.
  auto columns = split_to_sequence(element(f.buffer, {3, 4}), 1, {}, false).value();
  EXPECT_EQ(floats(columns.elements[1]), (std::vector<float>{1, 5, 9}));
}

TEST(SequenceConcat, PlansAndCopies) {
  Fixture f;
  struct Case {
    std::vector<std::vector<uint64_t>> shapes;  // elements laid out one after another
    int64_t axis;
    bool new_axis;
    std::vector<uint64_t> output;
    std::vector<float> values;  // empty: not checked
    const char* error;
  };
  const Case cases[] = {
      {{{2, 3}, {4, 3}}, 0, false, {6, 3}, {}, nullptr},
      {{{2, 3}, {4, 3}}, -2, false, {6, 3}, {}, nullptr},
      {{{1, 2}, {1, 3}}, 1, false, {1, 5}, {0, 1, 2, 3, 4}, nullptr},
      {{{2, 1}, {2, 2}}, 1, false, {2, 3}, {0, 2, 3, 1, 4, 5}, nullptr},
      {{{2, 3}, {2, 3}}, -1, true, {2, 3, 2}, {}, nullptr},
      {{{2}, {2}}, 2 - 2, true, {2, 2}, {0, 1, 2, 3}, nullptr},
      {{{2}, {2}}, 1, true, {2, 2}, {0, 2, 1, 3}, nullptr},
      {{{0, 3}, {0, 3}}, 1, false, {0, 6}, {}, nullptr},
      {{{2, 3}, {4, 3}}, 1, false, {}, {},
       "Sequence op ConcatFromSequence: ConcatFromSequence element 1 has shape [4, 3], incompatible with [2, 3]: all "
       "dimensions except the concat axis must match"},
      {{{2, 3}, {3, 2}}, 0, true, {}, {},
       "Sequence op ConcatFromSequence: ConcatFromSequence element 1 has shape [3, 2], incompatible with [2, 3]: "
       "new_axis=1 requires identical shapes"},
      {{{2, 3}, {2, 3}}, 3, true, {}, {},
       "Sequence op ConcatFromSequence: ConcatFromSequence axis 3 is invalid for rank 2 with new_axis=1"},
      {{}, 0, false, {}, {},
       "Sequence op ConcatFromSequence: ConcatFromSequence has invalid split specification: cannot concatenate an "
       "empty sequence"},
  };
  for (const Case& c : cases) {
    SequenceValue seq = SequenceValue::empty(DataType::Float32);
    uint64_t offset = 0;
    for (const auto& shape : c.shapes) {
      seq.elements.push_back(element(f.buffer, shape, DataType::Float32, offset));
      offset += 4 * std::accumulate(shape.begin(), shape.end(), uint64_t{1}, std::multiplies<>());
    }
    auto plan = plan_concat_from_sequence(seq, c.axis, c.new_axis);
    if (c.error != nullptr) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(text(plan.error()), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << text(plan.error());
    EXPECT_EQ(plan->output_shape, c.output);
    ep::DeviceBuffer out = f.provider->allocate(std::max<uint64_t>(plan->output_bytes, 1), 64).value();
    ASSERT_TRUE(execute_concat_from_sequence(*plan, seq, *f.provider, out));
    if (!c.values.empty()) {
      std::vector<float> got(c.values.size());
      ASSERT_EQ(plan->output_bytes, got.size() * 4);
      std::memcpy(got.data(), out.data(), plan->output_bytes);
      EXPECT_EQ(got, c.values);
    }
    (void)f.provider->deallocate(std::move(out));
  }
}

TEST(SequenceConcat, StridedElementsKeepTheirOrder) {
  Fixture f;
  // A transposed [2, 2] element over 0 1 2 3 reads 0 2 1 3.
  ir::TensorLayout transposed;
  transposed.strides = std::vector<int64_t>{1, 2};
  SequenceValue seq{{SequenceTensor::create(f.buffer, DataType::Float32, {2, 2}, transposed, 0).value(),
                     element(f.buffer, {2, 2}, DataType::Float32, 16)},
                    DataType::Float32};
  ConcatPlan plan = plan_concat_from_sequence(seq, 1, false).value();
  ep::DeviceBuffer out = f.provider->allocate(plan.output_bytes, 64).value();
  ASSERT_TRUE(execute_concat_from_sequence(plan, seq, *f.provider, out));
  std::vector<float> got(8);
  std::memcpy(got.data(), out.data(), 32);
  EXPECT_EQ(got, (std::vector<float>{0, 2, 4, 5, 1, 3, 6, 7}));
  (void)f.provider->deallocate(std::move(out));
}

TEST(SequenceConcat, StackByteSlices) {
  const uint8_t a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8};
  std::span<const uint8_t> sources[] = {a, b};
  const uint64_t shape[] = {2, 2};
  auto first = stack_byte_slices(sources, shape, 0, 1).value();
  EXPECT_EQ(first.shape, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(first.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto last = stack_byte_slices(sources, shape, 2, 1).value();
  EXPECT_EQ(last.shape, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(last.bytes, (std::vector<uint8_t>{1, 5, 2, 6, 3, 7, 4, 8}));
  auto none = stack_byte_slices({}, shape, 1, 1).value();
  EXPECT_EQ(none.shape, (std::vector<uint64_t>{2, 0, 2}));
  EXPECT_TRUE(none.bytes.empty());
  EXPECT_EQ(text(stack_byte_slices(sources, shape, 3, 1).error()),
            "Sequence op ConcatFromSequence: ConcatFromSequence has invalid split specification: invalid new axis or "
            "element byte size");
}

}  // namespace
}  // namespace dovra::session
