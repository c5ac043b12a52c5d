#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dovra-eager/kernel_cache.hpp"
#include "dovra-eager/kernel_creation.hpp"

namespace dovra::eager {
namespace {

class NullKernel final : public ep::Kernel {
 public:
  DOVRA_KERNEL_AS_ANY()
  ep::EpResult<void> execute(std::span<const ep::TensorView>, std::span<ep::TensorViewMut>) const override {
    return support::ok;
  }
};

ir::AttributeValue attr(auto v) { return ir::AttributeValue{std::move(v)}; }

EagerKernelKey key_for(std::string op, uint64_t outputs = 1) {
  return EagerKernelKey{std::move(op), "", 26, {{2, 3}}, {ir::DataType::Float32}, {}, outputs,
                        {ir::DeviceType::cpu(), 0}};
}

TEST(CanonicalAttributes, TextsTellValuesApart) {
  struct Case {
    ir::AttributeValue value;
    std::string text;
  };
  const Case cases[] = {
      {attr(int64_t{3}), "Int(3)"},
      {attr(std::vector<float>{0.5f, 2.0f}), "Floats([0.5, 2.0])"},
      {attr(std::string("relu")), "String([114, 101, 108, 117])"},
      {attr(std::vector<std::string>{"a", "bc"}), "Strings([[97], [98, 99]])"},
      {attr(0.1f), "Float(0.1)"},
      {attr(-0.0f), "Float(-0.0)"},
      {attr(1e-5f), "Float(1e-5)"},
      {attr(std::numeric_limits<float>::quiet_NaN()), "Float(NaN)"},
      {attr(std::vector<int64_t>{1}), "Ints([1])"},
  };
  for (const Case& c : cases) {
    AttributeMap m{{"a", c.value}};
    auto pairs = canonical_attributes(m);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, c.text);
  }
}

TEST(EagerKernelCache, CountsHitsMissesAndFailures) {
  EagerKernelCache cache(8);
  int created = 0;
  auto make = [&]() -> EagerResult<std::unique_ptr<ep::Kernel>> {
    ++created;
    return std::unique_ptr<ep::Kernel>(std::make_unique<NullKernel>());
  };
  auto first = cache.get_or_create(key_for("Add"), make);
  auto second = cache.get_or_create(key_for("Add"), make);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.value(), second.value());
  EXPECT_TRUE(cache.get_or_create(key_for("Add", 2), make));
  EXPECT_EQ(created, 2);
  auto refuse = []() -> EagerResult<std::unique_ptr<ep::Kernel>> {
    return support::err(EagerError::NoKernel{"Nope", "", {ir::DeviceType::cpu(), 0}});
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(cache.get_or_create(key_for("Nope"), refuse));
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 5u);
}

TEST(EagerKernelCache, EvictsLeastRecentlyUsed) {
  auto make = []() -> EagerResult<std::unique_ptr<ep::Kernel>> {
    return std::unique_ptr<ep::Kernel>(std::make_unique<NullKernel>());
  };
  EagerKernelCache cache(2);
  auto a = cache.get_or_create(key_for("A"), make).value();
  (void)cache.get_or_create(key_for("B"), make);
  (void)cache.get_or_create(key_for("A"), make);  // A is now the most recent
  (void)cache.get_or_create(key_for("C"), make);  // evicts B
  EXPECT_EQ(cache.entries(), 2u);
  const uint64_t misses = cache.misses();
  EXPECT_EQ(cache.get_or_create(key_for("A"), make).value(), a);
  EXPECT_EQ(cache.misses(), misses);
  (void)cache.get_or_create(key_for("B"), make);
  EXPECT_EQ(cache.misses(), misses + 1);
  EXPECT_EQ(cache.entries(), 2u);
}

TEST(EagerKernelCache, KeysDifferInEveryField) {
  EagerKernelKeyHash hash;
  const EagerKernelKey base = key_for("Add");
  EXPECT_EQ(hash(base), hash(key_for("Add")));
  std::vector<EagerKernelKey> variants(8, base);
  variants[0].op_type = "Sub";
  variants[1].domain = "ai.onnx";
  variants[2].opset = 25;
  variants[3].input_shapes = {{3, 2}};
  variants[4].input_dtypes = {ir::DataType::Float16};
  variants[5].attributes = {{"axis", "Int(1)"}};
  variants[6].num_outputs = 2;
  variants[7].device = {ir::DeviceType::custom_kind(3), 0};
  for (const EagerKernelKey& v : variants) EXPECT_FALSE(v == base);
}

TEST(BuildEagerNode, NumbersInputsThenOutputs) {
  AttributeMap attrs{{"axis", attr(int64_t{1})}};
  ir::Node node = build_eager_node("Split", "", attrs, 2, 3);
  ASSERT_EQ(node.inputs.size(), 2u);
  EXPECT_EQ(*node.inputs[0], ir::ValueId(0));
  EXPECT_EQ(*node.inputs[1], ir::ValueId(1));
  EXPECT_EQ(node.outputs, (std::vector<ir::ValueId>{ir::ValueId(2), ir::ValueId(3), ir::ValueId(4)}));
  EXPECT_FALSE(node.version.has_value());
  EXPECT_EQ(node.attributes.size(), 1u);
  ir::Node empty = build_eager_node("Constant", "", {}, 0, 2);
  EXPECT_TRUE(empty.inputs.empty());
  EXPECT_EQ(empty.outputs, (std::vector<ir::ValueId>{ir::ValueId(0), ir::ValueId(1)}));
}

}  // namespace
}  // namespace dovra::eager
