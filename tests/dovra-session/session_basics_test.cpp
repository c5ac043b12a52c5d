// Session error texts, switch value rules, executor ids and the session
// tensor's size checks and ownership.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "dovra-session/counting_provider.hpp"
#include "dovra-session/executor/build/executor_identity.hpp"
#include "dovra-session/executor/state/switches.hpp"
#include "dovra-session/session_error.hpp"
#include "dovra-session/tensor.hpp"

namespace dovra::session {
namespace {

using testing::CountingProvider;

TEST(SessionError, DisplayTexts) {
  using E = SessionError;
  struct Case { SessionError error; const char* text; };
  const Case cases[] = {
      {E{E::UnsupportedOp{"Foo", "", "n1", ResolvedOpset::known(17), "nope", "cpu_ep"}},
       "unsupported operator ::Foo: no available execution provider has a kernel; node n1, opset "
       "17; decline reason: nope; consulted execution providers (priority order): cpu_ep. To fix: "
       "enable another EP that supports this operator and opset, convert or decompose the model "
       "operator, or file an dovra issue with the model details"},
      {E{E::UnsupportedOp{"Foo", "x", "n1", {ResolvedOpset::Undeclared{}}, "r", "cpu_ep"}},
       "unsupported operator x::Foo: no available execution provider has a kernel; node n1, opset "
       "<undeclared>; decline reason: r; consulted execution providers (priority order): cpu_ep. "
       "To fix: declare an opset_import for domain x in the model, enable another EP that supports "
       "this operator and opset, convert or decompose the model operator, or file an dovra issue "
       "with the model details"},
      {E{E::InvalidOption{"k", "v\"", "a, b"}},
       "invalid value \"v\\\"\" for session option \"k\": expected one of a, b"},
      {E{E::OutputShapeCountMismatch{"Split", 3, 2}},
       "op Split produced 2 data-dependent output shape(s) but has 3 output(s)"},
      {E{E::DanglingEpContext{std::string("s"), std::nullopt}},
       "EPContext reference node (main_context=0) has no matching primary (source=Some(\"s\"), "
       "partition_name=None)"},
      {E{E::ShapeOverflow{"value#3", {1, 2}}},
       "shape element count overflows usize for value value#3 (dims [1, 2])"},
      {E{E::RuntimeBroadcastIncompatible{"n", "ai.onnx", "Add", {{2, 3}, {4, 3}}}},
       "runtime broadcast shape resolution failed for node n (ai.onnx::Add): concrete input shapes "
       "[[2, 3], [4, 3]] are not broadcast-compatible, so no valid elementwise output shape exists. "
       "To fix: update the model or runtime inputs so each aligned dimension is equal or one of "
       "them is 1"},
      {E{E::ExecutionProviderArtifactRollbackFailed{SessionError::internal("x"),
                                                    ep::EpError::kernel_failed("y")}},
       "session build failed: internal executor error: x; exact provider-artifact rollback also "
       "failed: kernel execution failed: y"},
      {SessionError(ep::EpError::kernel_failed("z")), "kernel execution failed: z"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(SessionError::internal("a").debug(), "Internal(\"a\")");
  EXPECT_EQ((SessionError{SessionError::UnresolvedShape{"v", "Add"}}).debug(),
            "UnresolvedShape { value: \"v\", op: \"Add\" }");
}

TEST(Switches, ValueRules) {
  using V = std::optional<std::string_view>;
  EXPECT_TRUE(parse_exact_on(V("TRUE")));
  EXPECT_TRUE(parse_exact_on(V("1")));
  EXPECT_FALSE(parse_exact_on(V("yes")));
  EXPECT_FALSE(parse_exact_on(V(" 1")));
  EXPECT_FALSE(parse_exact_on(std::nullopt));

  std::initializer_list<std::string_view> gqa_off{"0", "no", "off", "false"};
  EXPECT_FALSE(parse_default_on(V("  Off "), gqa_off));
  EXPECT_TRUE(parse_default_on(V("disabled"), gqa_off));
  EXPECT_TRUE(parse_default_on(V(""), gqa_off));
  EXPECT_TRUE(parse_default_on(std::nullopt, gqa_off));

  EXPECT_TRUE(parse_trimmed_on(V(" On ")));
  EXPECT_FALSE(parse_trimmed_on(V("yes")));
  EXPECT_TRUE(parse_strict_on(V("on")));
  EXPECT_FALSE(parse_strict_on(V("ON")));

  struct Case { const char* text; uint64_t n; };
  for (const Case& c : {Case{"+8", 8}, Case{" 2 ", 2}, Case{"0", 4}, Case{"-3", 4}, Case{"abc", 4},
                        Case{"+", 4}, Case{"", 4}, Case{"99999999999999999999", 4}})
    EXPECT_EQ(parse_variants_per_node(V(c.text)), c.n) << c.text;
  EXPECT_EQ(parse_variants_per_node(std::nullopt), 4u);
}

TEST(ExecutorIdentity, IdsAreUniqueAndNeverWrap) {
  auto a = next_executor_instance_id();
  auto b = next_executor_instance_id();
  ASSERT_TRUE(a && b);
  EXPECT_GE(a.value(), 1u);
  EXPECT_NE(a.value(), b.value());

  std::atomic<uint64_t> counter{std::numeric_limits<uint64_t>::max() - 1};
  auto last = draw_instance_id(counter);
  ASSERT_TRUE(last);
  EXPECT_EQ(last.value(), std::numeric_limits<uint64_t>::max() - 1);
  auto refused = draw_instance_id(counter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "kernel execution failed: executor instance id space exhausted; refusing to wrap and "
            "create an ABA collision");
  EXPECT_EQ(counter.load(), std::numeric_limits<uint64_t>::max());
}

TEST(Tensor, SizesAndOwnership) {
  auto provider = std::make_shared<CountingProvider>();
  std::vector<uint8_t> eleven(11);
  auto short_bytes = Tensor::from_raw_in(provider, ir::DataType::Float32, {3}, eleven);
  ASSERT_FALSE(short_bytes);
  EXPECT_EQ(short_bytes.error().display(),
            "internal executor error: Tensor::from_raw_in: 11 bytes for shape [3] dtype Float32, "
            "expected 12");
  auto undefined = Tensor::from_raw_in(provider, ir::DataType::Undefined, {1}, {});
  ASSERT_FALSE(undefined);
  EXPECT_NE(undefined.error().get_if<SessionError::ShapeOverflow>(), nullptr);
  EXPECT_EQ(provider->allocations, 0);  // refused before any allocation

  {
    auto empty = Tensor::from_raw_in(provider, ir::DataType::Float32, {2, 0}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.value().buffer().len(), 1u);  // still owns one byte
    EXPECT_EQ(empty.value().data_ptr(), nullptr);
    EXPECT_TRUE(empty.value().host_bytes().empty());
    Tensor moved = std::move(empty).value();
    EXPECT_EQ(moved.element_count(), 0u);
  }
  EXPECT_EQ(provider->deallocations, 1);  // once, not once per owner

  std::vector<uint8_t> four{1, 2, 3, 4};
  auto t = Tensor::from_raw_in(provider, ir::DataType::Uint8, {4}, four);
  ASSERT_TRUE(t);
  const void* before = t.value().buffer().data();
  std::vector<uint8_t> next{9, 8, 7, 6};
  ASSERT_TRUE(t.value().overwrite_bytes(next));
  EXPECT_EQ(t.value().buffer().data(), before);
  EXPECT_EQ(std::vector<uint8_t>(t.value().host_bytes().begin(), t.value().host_bytes().end()), next);
  EXPECT_FALSE(t.value().overwrite_bytes(std::span<const uint8_t>(four).first(3)));
}

TEST(Tensor, AllocateCpuRules) {
  auto packed = Tensor::allocate_cpu(ir::DataType::Uint4, {3});
  ASSERT_TRUE(packed) << packed.error().display();
  EXPECT_EQ(packed.value().buffer().len(), 2u);
  auto undefined = Tensor::allocate_cpu(ir::DataType::Undefined, {1});
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().display(),
            "internal executor error: Tensor::allocate_cpu: byte count overflows for shape [1] "
            "dtype Undefined");
}

}  // namespace
}  // namespace dovra::session
