// Sequence operators inside an executor: which bytes they share, which they
// copy, and what their tensor outputs hold, step by step.
#include <cstring>

#include <gtest/gtest.h>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/build/build_executor.hpp"
#include "dovra-session/executor/plan/value_shapes.hpp"
#include "dovra-session/executor/run/dispatch.hpp"
#include "dovra-session/executor/run/sequence_sharing.hpp"

namespace dovra::session {
namespace {

using ir::DataType;
using ir::ValueId;
using testing::CountingProvider;

// X [2] and P (an Int64 scalar) are fed; A = Copy(X) is a kernel output.
// S = SequenceConstruct(A, X); T = SequenceConstruct(X); B = Copy(A);
// E = SequenceAt(S, P); N = SequenceLength(S); C = ConcatFromSequence(S).
struct Fixture {
  std::shared_ptr<CountingProvider> provider = std::make_shared<CountingProvider>();
  ValueId x, p, a, s, t, b, e, n, c;
  std::optional<Executor> ex;
  ResolvedShapes resolved;
  alignas(64) float caller[16] = {1.5f, -2.0f};

  ValueId add(ir::Graph& g, const char* name, DataType type, std::vector<ir::Dim> dims) {
    ValueId v = g.add_value(type, std::move(dims));
    g.value_mut(v).name = name;
    return v;
  }
  void node(ir::Graph& g, const char* op, std::vector<ValueId> in, ValueId out,
            std::map<std::string, ir::AttributeValue> attributes = {}) {
    ir::Node n;
    n.op_type = op;
    n.inputs.assign(in.begin(), in.end());
    n.outputs = {out};
    n.attributes = std::move(attributes);
    g.add_node(std::move(n));
  }

  Fixture() {
    ir::Graph g;
    g.opset_imports[""] = 17;
    x = add(g, "X", DataType::Float32, {ir::Dim::fixed(2)});
    p = add(g, "P", DataType::Int64, {});
    g.add_input(x);
    g.add_input(p);
    a = add(g, "A", DataType::Float32, {ir::Dim::fixed(2)});
    s = add(g, "S", DataType::Float32, {});
    t = add(g, "T", DataType::Float32, {});
    b = add(g, "B", DataType::Float32, {ir::Dim::fixed(2)});
    e = add(g, "E", DataType::Float32, {ir::Dim::fixed(2)});
    n = add(g, "N", DataType::Int64, {});
    c = add(g, "C", DataType::Float32, {ir::Dim::fixed(4)});
    node(g, "Copy", {x}, a);
    node(g, "SequenceConstruct", {a, x}, s);
    node(g, "SequenceConstruct", {x}, t);
    node(g, "Copy", {a}, b);
    node(g, "SequenceAt", {s, p}, e);
    node(g, "SequenceLength", {s}, n);
    node(g, "ConcatFromSequence", {s}, c, {{"axis", ir::AttributeValue{int64_t{0}}}});
    for (ValueId out : {b, e, n, c, s}) g.add_output(out);
    auto built = build_executor_instance({std::move(g), std::make_shared<loader::WeightStore>(), provider});
    if (!built) ADD_FAILURE() << built.error().display();
    ex.emplace(std::move(built).value());
    resolved = resolve_value_shapes(ex->plan, {}).value();
    // X is the caller's memory, lent as a run lends an aligned feed; P holds 0.
    for (ValueId v : {x, p}) {
      auto sized = ensure_value_buffer(ex->buffers.values, *provider, v, v == x ? DataType::Float32 : DataType::Int64,
                                       resolved.at(v));
      EXPECT_TRUE(sized);
    }
    ex->buffers.values.buffers.insert_or_assign(
        x, ep::DeviceBuffer::from_borrowed_parts(caller, provider->device(), 8, 64));
    std::memset(ex->buffers.values.buffers.get(p)->data(), 0, 8);
  }
  void step(size_t i, const RunBindings& bindings = no_run_bindings()) {
    auto done = dispatch_step(*ex, i, resolved, bindings);
    ASSERT_TRUE(done) << i << ": " << done.error().display();
  }
  std::vector<float> floats(ValueId v) {
    const ep::DeviceBuffer& held = *ex->buffers.values.buffers.get(v);
    std::vector<float> out(held.len() / 4);
    std::memcpy(out.data(), held.data(), out.size() * 4);
    return out;
  }
  const SequenceValue& seq(ValueId v) { return *ex->buffers.sequences.sequences.get(v); }
};

TEST(SequenceSharing, ElementsShareOrCopyOnce) {
  Fixture f;
  f.step(0);  // A = Copy(X)
  std::byte* a_memory = f.ex->buffers.values.buffers.get(f.a)->data();
  const int before = f.provider->allocations;
  f.step(1);  // S = SequenceConstruct(A, X)
  const SequenceValue& s = f.seq(f.s);
  struct Case {
    const char* what;
    const std::byte* element;
    bool shares_expected;
    const std::byte* expected;
  };
  const Case cases[] = {
      // A kernel output changes hands: its element reads A's own memory,
      // and A's entry now borrows it.
      {"kernel output", s.elements[0].buffer()->buffer().data(), true, a_memory},
      {"kernel output's entry", f.ex->buffers.values.buffers.get(f.a)->data(), true, a_memory},
      // The caller's memory is copied once into a fresh buffer.
      {"caller's feed", s.elements[1].buffer()->buffer().data(), false, reinterpret_cast<std::byte*>(f.caller)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.element == c.expected, c.shares_expected) << c.what;
  EXPECT_EQ(f.ex->buffers.values.buffers.get(f.a)->ownership(), ep::BufferOwnership::Borrowed);
  EXPECT_EQ(f.provider->allocations, before + 1);  // the feed's copy only
  f.step(2);  // T = SequenceConstruct(X): the same copy again
  EXPECT_EQ(f.seq(f.t).elements[0].buffer(), s.elements[1].buffer());
  EXPECT_EQ(f.provider->allocations, before + 1);
  // A is read after it became an element, and never donated: B is A again.
  f.step(3);
  EXPECT_EQ(f.floats(f.b), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_NE(f.ex->buffers.values.buffers.get(f.b)->data(), a_memory);
}

TEST(SequenceSharing, TensorOutputs) {
  Fixture f;
  for (size_t i = 0; i < 4; ++i) f.step(i);
  const SequenceValue& s = f.seq(f.s);
  // Unbound, E reads element 0 where it lies.
  f.step(4);
  EXPECT_EQ(f.ex->buffers.values.buffers.get(f.e)->data(), s.elements[0].buffer()->buffer().data());
  EXPECT_EQ(f.floats(f.e), (std::vector<float>{1.5f, -2.0f}));
  // Bound, the element is copied into the caller's memory.
  alignas(64) float bound[2] = {};
  RunBindings bindings;
  bindings.outputs[f.e] = ExternalBinding{bound, 8, {2}, std::nullopt, DataType::Float32, f.provider->device(), false};
  f.step(4, bindings);
  EXPECT_EQ(bound[0], 1.5f);
  EXPECT_EQ(bound[1], -2.0f);
  // A binding that does not fit SequenceLength's scalar is refused.
  int64_t count = 0;
  RunBindings wrong;
  wrong.outputs[f.n] = ExternalBinding{&count, 8, {1}, std::nullopt, DataType::Int64, f.provider->device(), false};
  auto refused = dispatch_step(*f.ex, 5, f.resolved, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "internal executor error: external output 'N' has Int64 [1] (8 bytes), sequence op requires Int64 [] (8 "
            "bytes)");
  f.step(5);
  EXPECT_EQ(*reinterpret_cast<const int64_t*>(f.ex->buffers.values.buffers.get(f.n)->data()), 2);
  f.step(6);
  EXPECT_EQ(f.floats(f.c), (std::vector<float>{1.5f, -2.0f, 1.5f, -2.0f}));
  // The run's end gives A its memory back once nothing else holds it.
  std::byte* a_memory = s.elements[0].buffer()->buffer().data();
  settle_sequence_tables(*f.ex);
  EXPECT_TRUE(f.ex->buffers.sequences.shared_buffers.empty());
  const ep::DeviceBuffer* a_entry = f.ex->buffers.values.buffers.get(f.a);
  ASSERT_NE(a_entry, nullptr);
  EXPECT_EQ(a_entry->data(), a_memory);
  EXPECT_EQ(a_entry->ownership(), ep::BufferOwnership::Owned);
}

TEST(SequenceSharing, AnElementHeldOutsideOutlivesTheRun) {
  Fixture f;
  for (size_t i = 0; i < 2; ++i) f.step(i);
  SequenceValue kept = f.seq(f.s);  // as a run's sequence output is kept
  settle_sequence_tables(*f.ex);
  // A lost its memory to the element and gets a new buffer when next sized.
  EXPECT_EQ(f.ex->buffers.values.buffers.get(f.a), nullptr);
  std::vector<uint8_t> bytes = kept.elements[0].contiguous_bytes().value();
  float values[2];
  std::memcpy(values, bytes.data(), 8);
  EXPECT_EQ(values[0], 1.5f);
  EXPECT_EQ(values[1], -2.0f);
}

TEST(SequenceSharing, ANodeWithoutAnOutputIsRefused) {
  Fixture f;
  f.step(0);
  f.ex->plan.steps[1].outputs.clear();
  auto refused = dispatch_step(*f.ex, 1, f.resolved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Sequence op SequenceConstruct: node <unnamed node #1> has no output value. To fix: give the node an "
            "output");
  EXPECT_TRUE(f.ex->buffers.sequences.sequences.empty());
  EXPECT_EQ(f.ex->buffers.values.buffers.get(f.a)->ownership(), ep::BufferOwnership::Owned);  // untouched
}

}  // namespace
}  // namespace dovra::session
