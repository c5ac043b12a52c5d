// Deep copies, strided host fills and allocations shared by several
// sequence elements; the texts of sequence errors.
#include <cstring>

#include <gtest/gtest.h>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/sequence/sequence_value.hpp"
#include "dovra-session/sequence_error.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::session {
namespace {

using testing::CountingProvider;

template <class T>
std::vector<T> values_of(const Tensor& t) {
  std::vector<T> out(t.host_bytes().size() / sizeof(T));
  std::memcpy(out.data(), t.host_bytes().data(), t.host_bytes().size());
  return out;
}

std::span<const std::byte> raw(const auto& v) { return std::as_bytes(std::span(v)); }

// Records the order in which a shared buffer gives its memory back.
struct Order {
  std::vector<std::string> events;
};
struct LoggingGuard final : ReleaseGuard {
  explicit LoggingGuard(Order& o) : order(o) {}
  ~LoggingGuard() override { order.events.push_back("guard"); }
  Order& order;
};

TEST(Tensor, TryCloneIsDeepAndOnTheSameProvider) {
  auto provider = std::make_shared<CountingProvider>();
  const float data[] = {1.5f, -2.0f, 3.25f};
  auto src = Tensor::from_raw_in(provider, ir::DataType::Float32, {3},
                                 std::span(reinterpret_cast<const uint8_t*>(data), sizeof data));
  ASSERT_TRUE(src);
  auto copy = src.value().try_clone();
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(copy.value().provider(), src.value().provider());
  EXPECT_NE(copy.value().buffer().data(), src.value().buffer().data());
  EXPECT_EQ(values_of<float>(copy.value()), (std::vector<float>{1.5f, -2.0f, 3.25f}));
  EXPECT_EQ(copy.value().shape(), src.value().shape());

  provider->fail_allocate = true;
  auto refused = src.value().try_clone();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Tensor::try_clone could not create a tensor: kernel execution failed: counting_ep: no memory");
  EXPECT_EQ(to_session_error(refused.error()).display(),
            "Sequence op Tensor::try_clone: " + refused.error().display());
}

TEST(Tensor, FromHostFillGathersInRowMajorOrder) {
  // A transposed [2, 3] view of a row-major [3, 2] source.
  const float src[] = {0, 1, 2, 3, 4, 5};
  const uint64_t shape[] = {2, 3};
  const int64_t strides[] = {1, 2};
  HostSourceView view{raw(src), shape, strides, 0, 4};
  auto t = Tensor::from_host_fill(ir::DataType::Float32, {2, 3}, view);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(values_of<float>(t.value()), (std::vector<float>{0, 2, 4, 1, 3, 5}));

  // Offset and negative stride: the last two elements, backwards.
  const uint64_t two[] = {2};
  const int64_t back[] = {-1};
  auto reversed = Tensor::from_host_fill(ir::DataType::Float32, {2}, HostSourceView{raw(src), two, back, 20, 4});
  ASSERT_TRUE(reversed) << reversed.error().display();
  EXPECT_EQ(values_of<float>(reversed.value()), (std::vector<float>{5, 4}));

  // Empty tensors copy nothing.
  const uint64_t none[] = {0};
  const int64_t one[] = {1};
  auto empty = Tensor::from_host_fill(ir::DataType::Float32, {0}, HostSourceView{{}, none, one, 0, 4});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value().buffer().len(), 1u);
}

TEST(Tensor, FromHostFillRefusesViewsThatDoNotFit) {
  const float src[] = {0, 1, 2, 3};
  const uint64_t four[] = {4};
  const int64_t one[] = {1};
  auto undefined = Tensor::from_host_fill(ir::DataType::Undefined, {4}, HostSourceView{raw(src), four, one, 0, 4});
  ASSERT_FALSE(undefined);
  const auto* overflow = undefined.error().get_if<SessionError::ShapeOverflow>();
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->value, "Tensor::from_host_fill");
  // The view holds fewer elements than the tensor: never a short copy.
  auto short_view = Tensor::from_host_fill(ir::DataType::Float32, {5}, HostSourceView{raw(src), four, one, 0, 4});
  ASSERT_FALSE(short_view);
  EXPECT_NE(short_view.error().get_if<SessionError::Internal>(), nullptr);
  // The view reaches past its source data.
  auto past_end = Tensor::from_host_fill(ir::DataType::Float32, {4}, HostSourceView{raw(src), four, one, 4, 4});
  ASSERT_FALSE(past_end);
  EXPECT_NE(past_end.error().get_if<SessionError::Ep>(), nullptr);
}

TEST(SharedTensorBuffer, LastHandleFreesBeforeTheGuard) {
  auto provider = std::make_shared<CountingProvider>();
  Order order;
  std::vector<uint8_t> bytes{1, 2, 3, 4};
  auto src = Tensor::from_raw_in(provider, ir::DataType::Uint8, {4}, bytes);
  ASSERT_TRUE(src);
  Tensor adopted = Tensor::adopt(provider, ep::DeviceBuffer::from_borrowed_parts(
                                               src.value().buffer().data(), src.value().device(), 4, 64),
                                 ir::DataType::Uint8, {4}, std::make_unique<LoggingGuard>(order));
  auto shared = SharedTensorBuffer::from_tensor(std::move(adopted));
  int freed_before = provider->deallocations;
  {
    auto second = shared;
    ep::DeviceBuffer view = shared->borrowed_buffer();
    EXPECT_EQ(view.ownership(), ep::BufferOwnership::Borrowed);
    EXPECT_EQ(view.data(), src.value().buffer().data());
    EXPECT_EQ(view.len(), 4u);
    shared.reset();
    EXPECT_TRUE(order.events.empty());  // one handle is still alive
    EXPECT_EQ(provider->deallocations, freed_before);
  }
  EXPECT_EQ(provider->deallocations, freed_before + 1);
  EXPECT_EQ(order.events, std::vector<std::string>{"guard"});

  auto made = SharedTensorBuffer::create(provider->allocate(8, 64).value(), provider);
  EXPECT_EQ(made->buffer().len(), 8u);
  made.reset();
  EXPECT_EQ(provider->deallocations, freed_before + 2);
}

TEST(SequenceTensor, ViewRangesAndContiguousBytes) {
  auto provider = std::make_shared<CountingProvider>();
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<int64_t> strides;
    uint64_t offset;
    ir::DataType dtype;
    uint64_t allocation;
    const char* error;  // none: valid
  };
  const Case cases[] = {
      {{2, 3}, {3, 1}, 0, ir::DataType::Float32, 24, nullptr},
      {{2, 3}, {3, 1}, 0, ir::DataType::Float32, 20,
       "SequenceTensor has invalid split specification: view byte range [0, 24) exceeds backing allocation of 20 "
       "bytes"},
      {{3}, {-1}, 4, ir::DataType::Float32, 24,
       "SequenceTensor has invalid split specification: view byte range [-4, 8) exceeds backing allocation of 24 "
       "bytes"},
      {{0, 5}, {5, 1}, 1000, ir::DataType::Float32, 4, nullptr},
      {{0}, {1}, 0, ir::DataType::String, 4,
       "SequenceTensor does not support byte operations for sub-byte dtype String"},
      {{2}, {1, 1}, 0, ir::DataType::Float32, 8,
       "SequenceTensor has invalid split specification: view rank mismatch: shape has 1 dims but strides has 2"},
  };
  for (const Case& c : cases) {
    auto got = validate_view_range("SequenceTensor", c.shape, c.strides, c.offset, c.dtype, c.allocation);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().display();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.error);
    }
  }

  const float values[] = {1, 2, 3, 4};
  auto t = Tensor::from_raw_in(provider, ir::DataType::Float32, {4},
                               std::span(reinterpret_cast<const uint8_t*>(values), sizeof values));
  ASSERT_TRUE(t);
  auto shared = SharedTensorBuffer::from_tensor(std::move(t).value());
  // A transposed [2, 2] view reads the underlying values in column order.
  ir::TensorLayout transposed;
  transposed.strides = std::vector<int64_t>{1, 2};
  auto element = SequenceTensor::create(shared, ir::DataType::Float32, {2, 2}, transposed, 0);
  ASSERT_TRUE(element) << element.error().display();
  EXPECT_FALSE(element.value().is_contiguous());
  auto bytes = element.value().contiguous_bytes();
  ASSERT_TRUE(bytes);
  std::vector<float> got(4);
  std::memcpy(got.data(), bytes.value().data(), 16);
  EXPECT_EQ(got, (std::vector<float>{1, 3, 2, 4}));
  // A contiguous tail view copies its own bytes only.
  auto tail = SequenceTensor::create(shared, ir::DataType::Float32, {2}, {}, 8);
  ASSERT_TRUE(tail);
  auto tail_bytes = tail.value().contiguous_bytes();
  ASSERT_TRUE(tail_bytes);
  EXPECT_EQ(tail_bytes.value().size(), 8u);
  auto past = SequenceTensor::create(shared, ir::DataType::Float32, {2}, {}, 12);
  ASSERT_FALSE(past);
  EXPECT_EQ(to_session_error(past.error()).display(),
            "Sequence op SequenceTensor: SequenceTensor has invalid split specification: view byte range [12, 20) "
            "exceeds backing allocation of 16 bytes");
  SequenceValue seq = SequenceValue::empty(ir::DataType::Float32);
  EXPECT_EQ(seq.length(), 0u);
  seq.elements.push_back(std::move(element).value());
  EXPECT_EQ(seq.length(), 1u);
}

TEST(SequenceError, Texts) {
  using E = SequenceError;
  struct Case {
    SequenceError error;
    const char* text;
  };
  const Case cases[] = {
      {E{E::DtypeMismatch{"SequenceInsert", std::nullopt, ir::DataType::Float32, ir::DataType::Int64}},
       "SequenceInsert element dtype Int64 does not match expected Float32; ONNX sequences are homogeneous. To "
       "fix: Cast the tensor to Float32"},
      {E{E::DtypeMismatch{"SequenceConstruct", 2, ir::DataType::Float32, ir::DataType::Int64}},
       "SequenceConstruct element 2 dtype Int64 does not match expected Float32; ONNX sequences are homogeneous. "
       "To fix: Cast the tensor to Float32"},
      {E{E::IndexOutOfBounds{"SequenceAt", 3, 0, false}},
       "SequenceAt index 3 is out of bounds for a sequence of length 0 (valid range empty (no valid indices))"},
      {E{E::IndexOutOfBounds{"SequenceInsert", 3, 0, true}},
       "SequenceInsert index 3 is out of bounds for a sequence of length 0 (valid range [0, 0])"},
      {E{E::IndexOutOfBounds{"SequenceAt", -4, 3, false}},
       "SequenceAt index -4 is out of bounds for a sequence of length 3 (valid range [-3, 2])"},
      {E{E::InvalidAxis{"ConcatFromSequence", 3, 2, true}},
       "ConcatFromSequence axis 3 is invalid for rank 2 with new_axis=1"},
      {E{E::UnsupportedDtype{"SequenceTensor", ir::DataType::String}},
       "SequenceTensor does not support byte operations for sub-byte dtype String"},
      {E{E::ShapeOverflow{"SequenceTensor", "view byte count", {4, 5}}},
       "SequenceTensor shape/offset overflow while computing view byte count for shape [4, 5]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
  SessionError overflow = to_session_error(E{E::ShapeOverflow{"SequenceTensor", "view byte count", {4, 5}}});
  const auto* o = overflow.get_if<SessionError::ShapeOverflow>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->value, "view byte count");
  EXPECT_EQ(o->dims, (Shape{4, 5}));
  SessionError empty = to_session_error(E{E::EmptyErase{}});
  EXPECT_EQ(empty.display(), "Sequence op SequenceErase: SequenceErase cannot erase from an empty sequence");
}

}  // namespace
}  // namespace dovra::session
