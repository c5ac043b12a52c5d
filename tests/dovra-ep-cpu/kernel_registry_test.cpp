#include "dovra-ep-cpu/kernel_registry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <tuple>

#include "dovra-ep-cpu/family_table.hpp"

namespace dovra::ep_cpu {
namespace {

// A factory that remembers which registration it is.
class TaggedFactory final : public ep::KernelFactory {
 public:
  TaggedFactory(uint64_t tag, int* destroyed = nullptr) : tag(tag), destroyed(destroyed) {}
  ~TaggedFactory() override {
    if (destroyed) ++*destroyed;
  }
  ep::EpResult<std::unique_ptr<ep::Kernel>> create(const ir::Node&,
                                                   std::span<const std::vector<uint64_t>>) const override {
    return support::err(ep::EpError::kernel_failed("test factory"));
  }
  uint64_t tag;
  int* destroyed;
};

void add(KernelRegistry& r, const char* op, const char* domain, uint64_t since) {
  r.insert(KernelKey{op, domain, since}, std::make_unique<TaggedFactory>(since));
}

std::optional<uint64_t> served_by(const KernelRegistry& r, const char* op, const char* domain,
                                  uint64_t opset) {
  auto* f = r.lookup(op, domain, opset);
  EXPECT_EQ(f != nullptr, r.supports(op, domain, opset)) << op << " " << domain << " " << opset;
  return f ? std::optional(static_cast<const TaggedFactory*>(f)->tag) : std::nullopt;
}

TEST(KernelRegistry, GreatestSinceVersionNotAboveTheOpset) {
  KernelRegistry r;
  for (uint64_t v : {12u, 1u, 10u, 8u, 11u}) add(r, "MaxPool", "", v);  // order does not matter
  add(r, "Softmax", "", 1);
  add(r, "Softmax", "", 13);
  add(r, "BitwiseAnd", "", 18);
  add(r, "MatMulNBits", "com.microsoft", 1);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case { const char* op; const char* domain; uint64_t opset; std::optional<uint64_t> since; };
  const Case cases[] = {
      {"MaxPool", "", 0, std::nullopt},
      {"MaxPool", "", 1, 1},
      {"MaxPool", "", 9, 8},
      {"MaxPool", "", 12, 12},
      {"MaxPool", "", 30, 12},
      {"MaxPool", "", kMax, 12},
      {"Softmax", "", 12, 1},
      {"Softmax", "", 13, 13},
      {"Softmax", "ai.onnx", 13, 13},   // both spellings of the default domain
      {"Softmax", "AI.ONNX", 13, std::nullopt},
      {"Softmax", "ai.onnx ", 13, std::nullopt},
      {"BitwiseAnd", "", 17, std::nullopt},
      {"BitwiseAnd", "", 18, 18},
      {"MatMulNBits", "com.microsoft", 1, 1},
      {"MatMulNBits", "", 1, std::nullopt},  // registered in one domain only
      {"Unknown", "", 20, std::nullopt},
      {"Softmax", "pkg.dovra", 20, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(served_by(r, c.op, c.domain, c.opset), c.since) << c.op << " " << c.domain << " " << c.opset;
  EXPECT_EQ(r.first_since_version("Softmax", ""), 1u);
  EXPECT_EQ(r.first_since_version("BitwiseAnd", "ai.onnx"), 18u);
  EXPECT_EQ(r.first_since_version("Unknown", ""), std::nullopt);
}

TEST(KernelRegistry, ReRegisteringAKeyReplacesAndDestroysTheFactory) {
  KernelRegistry r;
  int destroyed = 0;
  r.insert(KernelKey{"Relu", "", 1}, std::make_unique<TaggedFactory>(100, &destroyed));
  r.insert(KernelKey{"Relu", "ai.onnx", 1}, std::make_unique<TaggedFactory>(200));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(served_by(r, "Relu", "", 14), 200u);
}

TEST(KernelRegistry, DefaultTableHoldsEachFamilysRows) {
  // Every family's rows land in the default table, each under its own key,
  // and a lookup at a row's own version finds it.
  KernelRegistry r = KernelRegistry::create();
  std::set<std::tuple<std::string, std::string, uint64_t>> keys;
  for (const KernelFamily& family : cpu_kernel_families()) {
    for (const FamilyRow& row : family.rows()) {
      EXPECT_TRUE(keys.emplace(row.op_type, row.domain, row.since_version).second)
          << "registered twice: " << row.op_type << " " << row.domain << " " << row.since_version;
      std::string domain = row.domain.empty() ? "ai.onnx" : std::string(row.domain);
      EXPECT_NE(r.lookup(row.op_type, domain, row.since_version), nullptr) << row.op_type;
    }
  }
  EXPECT_EQ(r.size(), keys.size());
  for (const char* op : {"MatMul", "Gemm"}) EXPECT_NE(r.lookup(op, "ai.onnx", 13), nullptr) << op;
  for (const char* op : {"FusedGemm", "FusedMatMulBias"})
    EXPECT_NE(r.lookup(op, "com.microsoft", 1), nullptr) << op;
  EXPECT_EQ(r.lookup("NoSuchOperator", "", 14), nullptr);
}

}  // namespace
}  // namespace dovra::ep_cpu
