// The kernel cache must make one kernel per (node, input shapes), reuse it,
// and keep a node's variants within the bound, oldest use first out.
#include "dovra-session/executor/state/kernel_cache.hpp"

#include <gtest/gtest.h>

#include "dovra-session/counting_provider.hpp"

namespace dovra::session {
namespace {

using testing::CopyKernel;
using testing::CountingProvider;

struct Fixture {
  CountingProvider provider;
  ProviderArtifactCell readiness;
  ir::Node node;
  std::vector<ir::DataType> types{ir::DataType::Float32};
  std::vector<std::optional<ep::ConstantInput>> initializers{std::nullopt};

  Fixture() {
    node.op_type = "Relu";
  }
  KernelRequest request(uint32_t node_id, const std::vector<std::vector<int64_t>>& shapes) {
    KernelRequest r;
    r.node_id = ir::NodeId(node_id);
    r.node = &node;
    r.input_shapes = shapes;
    r.input_types = types;
    r.constant_inputs = constants_storage;
    r.initializer_inputs = initializers;
    r.opset = 17;
    r.capture_safe = true;
    r.readiness = &readiness;
    r.provider = &provider;
    return r;
  }
  bool constants_storage[1] = {false};
};

TEST(KernelCache, SameNodeAndShapesMakeOneKernel) {
  Fixture f;
  KernelCache cache(std::nullopt, 4);
  std::vector<std::vector<int64_t>> shapes{{2, 3}};
  auto first = cache.get_or_create(f.request(1, shapes));
  ASSERT_TRUE(first) << first.error().display();
  auto second = cache.get_or_create(f.request(1, shapes));
  ASSERT_TRUE(second);
  EXPECT_EQ(first.value().kernel, second.value().kernel);
  EXPECT_EQ(f.provider.created, 1);
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(f.readiness.epoch, 1u);  // a hit leaves the epoch alone

  // Another shape, another node, or another input count: new kernels.
  std::vector<std::vector<int64_t>> other{{4, 3}};
  std::vector<std::vector<int64_t>> two_inputs{{2, 3}, {}};
  ASSERT_TRUE(cache.get_or_create(f.request(1, other)));
  ASSERT_TRUE(cache.get_or_create(f.request(2, shapes)));
  ASSERT_TRUE(cache.get_or_create(f.request(1, two_inputs)));
  EXPECT_EQ(f.provider.created, 4);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(f.readiness.epoch, 4u);
  auto* k = dynamic_cast<CopyKernel*>(first.value().kernel);
  EXPECT_EQ(k->prepared, 1);
  EXPECT_TRUE(k->capture_safe);
}

TEST(KernelCache, EvictsLeastRecentlyUsedVariantBeyondBound) {
  struct Case { uint64_t bound; int variants; std::vector<int64_t> survivors; };
  for (const Case& c : {Case{1, 3, {3}}, Case{2, 3, {1, 3}}, Case{4, 5, {1, 3, 4, 5}}}) {
    Fixture f;
    KernelCache cache(std::nullopt, c.bound);
    for (int64_t i = 1; i <= c.variants; ++i) {
      if (i == c.variants && c.bound > 1) {
        // Variant 1 is used again before the last one arrives, so variant 2
        // holds the oldest use when the bound is exceeded.
        std::vector<std::vector<int64_t>> again{{1}};
        ASSERT_TRUE(cache.get_or_create(f.request(7, again)));
      }
      std::vector<std::vector<int64_t>> shapes{{i}};
      ASSERT_TRUE(cache.get_or_create(f.request(7, shapes)));
    }
    EXPECT_EQ(cache.size(), c.survivors.size()) << "bound " << c.bound;
    for (int64_t s : c.survivors)
      EXPECT_TRUE(cache.contains({ir::NodeId(7), {{s}}})) << "bound " << c.bound << " variant " << s;
  }
}

// Variants of interleaved nodes are counted per node, and the sibling asked
// for state after an eviction is one that is still cached.
TEST(KernelCache, EvictionCountsEachNodesOwnVariants) {
  Fixture f;
  std::vector<std::shared_ptr<ep::SharedKernelState>> states;
  f.provider.configure = [&](CopyKernel& k) {
    k.shared = states.emplace_back(std::make_shared<ep::SharedKernelState>());
  };
  KernelCache cache(std::nullopt, 2);
  for (int64_t i = 1; i <= 3; ++i)
    for (uint32_t node : {4u, 5u}) {
      std::vector<std::vector<int64_t>> shapes{{i}};
      ASSERT_TRUE(cache.get_or_create(f.request(node, shapes)));
    }
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.evictions(), 2u);
  for (uint32_t node : {4u, 5u}) {
    EXPECT_FALSE(cache.contains({ir::NodeId(node), {{1}}}));
    EXPECT_TRUE(cache.contains({ir::NodeId(node), {{2}}}));
    EXPECT_TRUE(cache.contains({ir::NodeId(node), {{3}}}));
  }
  // Node 4's first variant is gone; a new one adopts from a survivor.
  f.provider.configure = [&](CopyKernel& k) { k.adopt_answer = true; };
  std::vector<std::vector<int64_t>> fourth{{4}};
  auto made = cache.get_or_create(f.request(4, fourth));
  ASSERT_TRUE(made);
  EXPECT_TRUE(dynamic_cast<CopyKernel*>(made.value().kernel)->adopted);
  EXPECT_FALSE(cache.contains({ir::NodeId(4), {{2}}}));
  EXPECT_TRUE(cache.contains({ir::NodeId(5), {{2}}}));

  // A failed retirement evicts nothing; the next insertion evicts every
  // variant past the bound.
  f.provider.fail_retire = true;
  std::vector<std::vector<int64_t>> fifth{{5}}, sixth{{6}};
  KernelRequest r = f.request(5, fifth);
  r.tokens[0] = DeviceGraphToken{1, ep::DeviceGraphSlot::Primary, 9};
  ASSERT_FALSE(cache.get_or_create(r));
  f.provider.fail_retire = false;
  ASSERT_TRUE(cache.get_or_create(f.request(5, sixth)));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_TRUE(cache.contains({ir::NodeId(5), {{5}}}));
  EXPECT_TRUE(cache.contains({ir::NodeId(5), {{6}}}));
}

TEST(KernelCache, RefusalsLeaveTheCacheUnchanged) {
  Fixture f;
  f.node.name = "";
  KernelCache cache(std::nullopt, 4);
  std::vector<std::vector<int64_t>> shapes{{2}};

  f.provider.decline = "dtype not served";
  auto declined = cache.get_or_create(f.request(3, shapes));
  ASSERT_FALSE(declined);
  auto* op = declined.error().get_if<SessionError::UnsupportedOp>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->reason, "dtype not served");
  EXPECT_EQ(op->node, "<unnamed node #3>");
  EXPECT_EQ(op->domain, "ai.onnx");
  EXPECT_EQ(op->execution_providers, "counting_ep");

  f.provider.decline.clear();
  f.provider.no_handler = true;
  auto missing = cache.get_or_create(f.request(3, shapes));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<SessionError::UnsupportedOp>()->reason,
            "no handler for ai.onnx::Relu at opset 17 — add a claim+handler");
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.misses(), 0u);
  EXPECT_EQ(f.readiness.epoch, 0u);
}

TEST(KernelCache, AdoptedSiblingStateSkipsPreparation) {
  Fixture f;
  auto state = std::make_shared<ep::SharedKernelState>();
  f.provider.configure = [&](CopyKernel& k) {
    k.shared = state;
    k.adopt_answer = true;
  };
  KernelCache cache(uint32_t{5}, 4);
  std::vector<std::vector<int64_t>> a{{1}}, b{{2}};
  auto first = cache.get_or_create(f.request(1, a));
  auto second = cache.get_or_create(f.request(1, b));
  ASSERT_TRUE(first && second);
  auto* k1 = dynamic_cast<CopyKernel*>(first.value().kernel);
  auto* k2 = dynamic_cast<CopyKernel*>(second.value().kernel);
  EXPECT_EQ(k1->prepared, 1);  // no sibling yet
  EXPECT_EQ(k1->settings, 1);
  EXPECT_TRUE(k2->adopted);
  EXPECT_EQ(k2->prepared, 0);
  EXPECT_EQ(k2->settings, 0);
  EXPECT_TRUE(k2->capture_safe);
}

TEST(KernelCache, FailedRetirementKeepsNewKernelAndEvictsNothing) {
  Fixture f;
  f.provider.fail_retire = true;
  KernelCache cache(std::nullopt, 1);
  std::vector<std::vector<int64_t>> a{{1}}, b{{2}};
  ASSERT_TRUE(cache.get_or_create(f.request(1, a)));
  KernelRequest r = f.request(1, b);
  r.tokens[0] = DeviceGraphToken{1, ep::DeviceGraphSlot::Primary, 9};
  auto res = cache.get_or_create(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().display(), "kernel execution failed: counting_ep: retire failed");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.misses(), 2u);
}

}  // namespace
}  // namespace dovra::session
