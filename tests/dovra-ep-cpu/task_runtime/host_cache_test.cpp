// The weight-offload host cache: one object per process, its budget setting
// and switches, and the QMoE quantisation attribute checks.
#include "dovra-ep-cpu/task_runtime/host_cache.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dovra-ep-cpu/task_runtime/qmoe_attributes.hpp"

namespace dovra::ep_cpu::task_runtime {
namespace {

TEST(HostCache, OneObjectForEveryCaller) {
  std::vector<std::shared_ptr<WeightOffloadHostCache>> seen(8);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) threads.emplace_back([&, k] { seen[k] = weight_offload_host_cache(); });
  for (auto& t : threads) t.join();
  for (auto& p : seen) EXPECT_EQ(p.get(), seen[0].get());
  auto state = seen[0]->state().lock();
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE((*state)->budget_bytes.has_value());
  EXPECT_EQ((*state)->held_bytes, 0u);
}

TEST(HostCache, BudgetIsAnUntrimmedUnsignedDecimal) {
  EXPECT_EQ(host_cache_budget_from(std::nullopt, 77).value(), 77u);
  EXPECT_EQ(host_cache_budget_from("1073741824", 77).value(), 1073741824u);
  EXPECT_EQ(host_cache_budget_from("+5", 77).value(), 5u);
  EXPECT_EQ(host_cache_budget_from("0", 77).value(), 0u);
  EXPECT_EQ(host_cache_budget_from("18446744073709551615", 0).value(), UINT64_MAX);
  for (const char* bad : {"1G", " 5", "5 ", "", "+", "-", "-1", "18446744073709551616", "0x10"}) {
    auto r = host_cache_budget_from(std::string(bad), 77);
    ASSERT_TRUE(r.is_err()) << bad;
    EXPECT_EQ(r.error(), (HostCacheBudgetError{
                             "host", "host-cache byte budget must be an unsigned decimal byte count", 77}));
  }
  auto not_text = host_cache_budget_from(std::string("\xff\xfe"), 9);
  ASSERT_TRUE(not_text.is_err());
  EXPECT_EQ(not_text.error().display(), "host-cache byte budget is not valid UTF-8");
  EXPECT_EQ(not_text.error().default_bytes, 9u);
}

TEST(HostCache, OffloadAndPrefetchSwitches) {
  EXPECT_TRUE(weight_offload_from("1"));
  for (const char* off : {"true", " 1", "1 ", "01", "yes", ""}) EXPECT_FALSE(weight_offload_from(std::string(off)));
  EXPECT_FALSE(weight_offload_from(std::nullopt));
  EXPECT_TRUE(weight_offload_prefetch_from(std::nullopt));
  EXPECT_FALSE(weight_offload_prefetch_from("0"));
  for (const char* on : {"", "no", "00", "1"}) EXPECT_TRUE(weight_offload_prefetch_from(std::string(on)));
}

ir::Node qmoe_node(std::vector<std::pair<std::string, ir::AttributeValue>> attrs) {
  ir::Node node;
  node.op_type = "QMoE";
  node.domain = "com.microsoft";
  for (auto& [name, value] : attrs) node.attributes.emplace(name, std::move(value));
  return node;
}

std::string failure_of(const ep::EpResult<QmoeQuantAttributes>& r) {
  return r.is_err() ? r.error().display() : std::string("ok");
}

TEST(HostCache, QmoeQuantisationAttributes) {
  auto ok = parse_qmoe_quant_attributes(qmoe_node({{"block_size", {int64_t{32}}}}));
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.value(), (QmoeQuantAttributes{4, 32}));
  EXPECT_EQ(failure_of(parse_qmoe_quant_attributes(qmoe_node({}))),
            "kernel execution failed: QMoE: block_size must be a power of two and at least 16, got 0");
  for (int64_t bad : {8, 24})
    EXPECT_NE(failure_of(parse_qmoe_quant_attributes(qmoe_node({{"block_size", {bad}}}))).find(
                  "got " + std::to_string(bad)),
              std::string::npos);
  for (int64_t good : {16, 128})
    EXPECT_TRUE(parse_qmoe_quant_attributes(qmoe_node({{"block_size", {good}}})).is_ok());
  EXPECT_EQ(failure_of(parse_qmoe_quant_attributes(
                qmoe_node({{"expert_weight_bits", {int64_t{3}}}, {"block_size", {int64_t{32}}}}))),
            "kernel execution failed: QMoE: expert_weight_bits must be one of {1, 2, 4, 8}, got 3");
  EXPECT_EQ(failure_of(parse_qmoe_quant_attributes(qmoe_node({{"block_size", {1.5f}}}))),
            "kernel execution failed: QMoE: attribute block_size must be an integer");
  EXPECT_EQ(failure_of(parse_qmoe_quant_attributes(
                qmoe_node({{"block_size", {int64_t{32}}}, {"quant_type", {std::string("INT")}}}))),
            "kernel execution failed: QMoE: quant_type='INT' is unsupported; this kernel implements "
            "integer affine QMoE only");
  EXPECT_EQ(failure_of(parse_qmoe_quant_attributes(
                qmoe_node({{"block_size", {int64_t{32}}}, {"quant_type", {int64_t{1}}}}))),
            "kernel execution failed: QMoE: attribute quant_type must be a string");
  EXPECT_TRUE(parse_qmoe_quant_attributes(
                  qmoe_node({{"block_size", {int64_t{32}}}, {"quant_type", {std::string("int")}}}))
                  .is_ok());
}

}  // namespace
}  // namespace dovra::ep_cpu::task_runtime
