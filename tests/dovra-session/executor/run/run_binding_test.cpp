// Input binding (borrow or upload), the tensor-only view of a run's outputs
// and the activation report's status across requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "dovra-session/cpu_host.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/run/activation_report.hpp"
#include "dovra-session/executor/run/input_binding.hpp"
#include "dovra-session/executor/run/scoped_run.hpp"
#include "dovra-session/relu_graph.hpp"
#include "dovra-session/session_test_support.hpp"

namespace dovra::session {
namespace {

using testing::float_tensor;
using testing::floats_of;
using testing::ReluProvider;
using testing::relu_executor;

// A host tensor whose bytes start `offset` bytes past a 64-byte boundary.
struct OffsetTensor {
  std::unique_ptr<uint8_t, decltype(&std::free)> block{static_cast<uint8_t*>(std::aligned_alloc(64, 128)), &std::free};
  std::optional<Tensor> tensor;
  OffsetTensor(uint64_t offset, const std::vector<float>& values) {
    if (!values.empty()) std::memcpy(block.get() + offset, values.data(), values.size() * 4);
    auto provider = global_cpu_provider();
    ep::DeviceBuffer buffer = ep::DeviceBuffer::from_borrowed_parts(block.get() + offset, ir::DeviceId{ir::DeviceType::cpu(), 0},
                                                                    values.size() * 4, 4);
    tensor.emplace(Tensor::adopt(std::move(*provider), std::move(buffer), ir::DataType::Float32, {values.size()}));
  }
};

struct BindCase {
  const char* label;
  uint64_t offset;  // 0: 64-byte aligned
  std::vector<float> values;
  bool x_is_output;
  bool borrowed;
};

TEST(InputBinding, BorrowsOnlyElementAlignedExactFitInputsThatAreNotOutputs) {
  const BindCase cases[] = {
      {"aligned", 0, {1, -2, 3, -4}, false, true},
      // numpy places arrays on their element size, not on 64 bytes.
      {"element aligned", 4, {1, -2, 3, -4}, false, true},
      {"element aligned past 16", 20, {1, -2, 3, -4}, false, true},
      {"not element aligned", 2, {1, -2, 3, -4}, false, false},
      {"empty", 0, {}, false, false},
      {"input is an output", 0, {1, -2, 3, -4}, true, false},
  };
  for (const BindCase& c : cases) {
    auto provider = std::make_shared<ReluProvider>();
    Executor ex = relu_executor(provider, true, c.x_is_output);
    ir::ValueId x = ex.plan.input_names.at("X");
    OffsetTensor input(c.offset, c.values);
    const HostInput feed[] = {{"X", *input.tensor}};
    const ir::ValueId fed[] = {x};
    std::vector<BorrowedInput> borrowed;
    const uint64_t allocations_before = provider->allocations;
    auto counts = bind_inputs(ex.plan, ex.buffers, *ex.identity.provider, feed, fed, borrowed);
    ASSERT_TRUE(counts) << c.label << ": " << counts.error().display();
    const uint64_t bytes = c.values.size() * 4;
    EXPECT_EQ(counts->borrowed_bytes, c.borrowed ? bytes : 0) << c.label;
    EXPECT_EQ(counts->host_bytes, c.borrowed ? 0 : bytes) << c.label;
    EXPECT_EQ(borrowed.size(), c.borrowed ? 1u : 0u) << c.label;
    const ep::DeviceBuffer& in_table = ex.buffers.values.buffers.at(x);
    EXPECT_EQ(in_table.data() == input.tensor->data_ptr(), c.borrowed) << c.label;

    // A borrowed input gets no buffer of its own, and after the run the
    // table never keeps the caller's memory.
    EXPECT_EQ(provider->allocations - allocations_before, c.borrowed ? 0u : 1u) << c.label;
    restore_borrowed_inputs(ex.buffers, borrowed);
    EXPECT_TRUE(borrowed.empty());
    const ep::DeviceBuffer* held = ex.buffers.values.buffers.get(x);
    EXPECT_EQ(held == nullptr, c.borrowed) << c.label;
    EXPECT_EQ(ex.buffers.values.shapes.contains(x), !c.borrowed) << c.label;
    if (held != nullptr) {
      EXPECT_NE(held->ownership(), ep::BufferOwnership::Borrowed) << c.label;
      EXPECT_NE(held->data(), input.tensor->data_ptr()) << c.label;
    }
  }
}

// An input that had a buffer of its own, of the fed dims, gets it back after
// a borrowed run; one of other dims gives it up.
TEST(InputBinding, ABorrowedInputKeepsAFittingBufferAsideAndDropsOneThatDoesNotFit) {
  for (bool fits : {true, false}) {
    auto provider = std::make_shared<ReluProvider>();
    Executor ex = relu_executor(provider, true);
    ir::ValueId x = ex.plan.input_names.at("X");
    const std::vector<uint64_t> own_dims = fits ? std::vector<uint64_t>{4} : std::vector<uint64_t>{8};
    ASSERT_TRUE(ensure_value_buffer(ex.buffers.values, *provider, x, ir::DataType::Float32, own_dims));
    const std::byte* own = ex.buffers.values.buffers.at(x).data();
    OffsetTensor input(0, {1, -2, 3, -4});
    const HostInput feed[] = {{"X", *input.tensor}};
    const ir::ValueId fed[] = {x};
    std::vector<BorrowedInput> borrowed;
    ASSERT_TRUE(bind_inputs(ex.plan, ex.buffers, *ex.identity.provider, feed, fed, borrowed));
    EXPECT_EQ(ex.buffers.values.buffers.at(x).data(), input.tensor->data_ptr());
    EXPECT_EQ(ex.buffers.values.shapes.at(x), (std::vector<uint64_t>{4}));
    restore_borrowed_inputs(ex.buffers, borrowed);
    EXPECT_EQ(ex.buffers.values.buffers.contains(x), fits);
    if (fits) EXPECT_EQ(ex.buffers.values.buffers.at(x).data(), own);
  }
}

TEST(InputBinding, ARunOnABorrowedInputLeavesTheCallersBytesAndGivesTheBufferBack) {
  auto provider = std::make_shared<ReluProvider>();
  Executor ex = relu_executor(provider, true);
  ir::ValueId x = ex.plan.input_names.at("X");
  OffsetTensor input(0, {1, -2, 3, -4});
  const HostInput feed[] = {{"X", *input.tensor}};
  for (int run = 0; run < 2; ++run) {
    auto outputs = run_executor(ex, feed);
    ASSERT_TRUE(outputs) << outputs.error().display();
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ(floats_of(*(*outputs)[0].tensor()), (std::vector<float>{1, 0, 3, 0}));
    EXPECT_EQ(floats_of(*input.tensor), (std::vector<float>{1, -2, 3, -4}));
    // The caller's memory was lent for the run only.
    EXPECT_FALSE(ex.buffers.values.buffers.contains(x));
  }
}

TEST(RunTensors, TensorsMoveThroughAndASequenceIsRefused) {
  {
    std::vector<RuntimeValue> values;
    values.push_back({float_tensor({2}, {1, 2})});
    values.push_back({float_tensor({1}, {3})});
    const void* first = values[0].tensor()->data_ptr();
    const void* second = values[1].tensor()->data_ptr();
    auto tensors = collect_run_tensors(std::move(values));
    ASSERT_TRUE(tensors);
    ASSERT_EQ(tensors->size(), 2u);
    EXPECT_EQ((*tensors)[0].data_ptr(), first);  // moved, not copied
    EXPECT_EQ((*tensors)[1].data_ptr(), second);
  }
  {
    auto tensors = collect_run_tensors({});
    ASSERT_TRUE(tensors);
    EXPECT_TRUE(tensors->empty());
  }
  {
    std::vector<RuntimeValue> values;
    values.push_back({float_tensor({1}, {1})});
    values.push_back({SequenceValue::empty(ir::DataType::Float32)});
    values.push_back({float_tensor({1}, {3})});
    auto tensors = collect_run_tensors(std::move(values));
    ASSERT_FALSE(tensors);
    EXPECT_EQ(tensors.error().display(),
              "Sequence op <graph output>: the tensor-only run API received a Sequence graph output; use "
              "InferenceSession::run_outputs to preserve sequence values");
  }
}

TEST(ActivationReport, AGraphWithoutAnOrderKeepsTheLastSummary) {
  Executor ex;
  ir::ValueId a = ex.plan.graph.add_value(ir::DataType::Float32, {ir::Dim::fixed(4)});
  ir::ValueId b = ex.plan.graph.add_value(ir::DataType::Float32, {ir::Dim::fixed(4)});
  for (auto [in, out] : {std::pair{b, a}, std::pair{a, b}}) {
    ir::Node n;
    n.op_type = "Relu";
    n.inputs = {in};
    n.outputs = {out};
    ex.plan.graph.add_node(std::move(n));
  }
  EXPECT_EQ(ex.run.activation_plan_status, ActivationPlanStatus::NotComputed);
  const ActivationPlanSummary before{.complete = true, .peak_bytes = 8, .naive_bytes = 16, .num_slots = 1};
  ex.run.activation_plan = before;
  ex.run.activation_plan_status = ActivationPlanStatus::Complete;
  run_activation_memory_plan(ex.plan, ex.buffers.values, ex.run, true, {});
  EXPECT_EQ(ex.run.activation_plan_status, ActivationPlanStatus::NotComputed);
  ASSERT_TRUE(ex.run.activation_plan.has_value());
  EXPECT_EQ(*ex.run.activation_plan, before);
}

}  // namespace
}  // namespace dovra::session
