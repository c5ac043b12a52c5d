#include "dovra-ep-cpu/attributes.hpp"

#include <gtest/gtest.h>

namespace dovra::ep_cpu {
namespace {

ir::Node gemm() {
  ir::Node n;
  n.name = "proj";
  n.op_type = "Gemm";
  n.attributes["alpha"] = ir::AttributeValue{int64_t{2}};
  n.attributes["beta"] = ir::AttributeValue{0.5f};
  n.attributes["transA"] = ir::AttributeValue{int64_t{1}};
  n.attributes["perm"] = ir::AttributeValue{std::vector<int64_t>{1, 0}};
  n.attributes["mode"] = ir::AttributeValue{std::string("linear")};
  return n;
}

template <class R>
std::string error_text(const R& r) {
  return r.is_err() ? r.error().display() : "<ok>";
}

TEST(Attributes, PresentAndMissingValues) {
  ir::Node n = gemm();
  EXPECT_EQ(float_attribute(n, "beta", 1.0f).value(), 0.5f);
  EXPECT_EQ(float_attribute(n, "gamma", 1.0f).value(), 1.0f);
  EXPECT_TRUE(flag_attribute(n, "transA", false).value());
  EXPECT_FALSE(flag_attribute(n, "transB", false).value());
  EXPECT_EQ(int_attribute(n, "axis", 0).value(), 0);
  EXPECT_EQ(optional_int_attribute(n, "axis").value(), std::nullopt);
  EXPECT_EQ(ints_attribute(n, "perm").value(), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(string_attribute(n, "mode").value(), "linear");
  EXPECT_EQ(floats_attribute(n, "scales").value(), std::nullopt);
}

TEST(Attributes, WrongKindIsRefusedNamingNodeAndAttribute) {
  ir::Node n = gemm();
  EXPECT_EQ(error_text(float_attribute(n, "alpha", 1.0f)),
            "kernel execution failed: Gemm: node \"proj\": attribute 'alpha' must be Float, got Int");
  EXPECT_EQ(error_text(flag_attribute(n, "beta", false)),
            "kernel execution failed: Gemm: node \"proj\": attribute 'beta' must be Int, got Float");
  EXPECT_EQ(error_text(ints_attribute(n, "mode")),
            "kernel execution failed: Gemm: node \"proj\": attribute 'mode' must be Ints, got String");
  EXPECT_EQ(error_text(floats_attribute(n, "perm")),
            "kernel execution failed: Gemm: node \"proj\": attribute 'perm' must be Floats, got Ints");
}

}  // namespace
}  // namespace dovra::ep_cpu
