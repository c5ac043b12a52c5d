#include "dovra-shape-inference/dim_expr.hpp"

#include <gtest/gtest.h>

#include "printers.hpp"

#include <limits>
#include <unordered_set>

#include "dovra-support/text.hpp"

namespace dovra::shape_inference {
namespace {

const DimExpr x = DimExpr::symbol(1u);
const DimExpr y = DimExpr::symbol(2u);
DimExpr c(int64_t v) { return DimExpr::constant(v); }
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DimExprTest, CanonicalFormMakesPolynomialEquality) {
  EXPECT_EQ(x - x, c(0));
  EXPECT_TRUE((x - x).terms().empty());
  EXPECT_EQ(x + y - y, x);
  EXPECT_EQ(x * y, y * x);
  EXPECT_EQ((x + c(1)) * (x - c(1)), x * x - c(1));
  EXPECT_EQ(((x + c(1)) * (x - c(1))).terms().back().monomial, (Monomial{SymbolId(1), SymbolId(1)}));
  // The constant term sorts first.
  EXPECT_TRUE((y + c(3)).terms().front().monomial.empty());
}

TEST(DimExprTest, ConstantAndSymbolQueries) {
  EXPECT_EQ(c(0).as_constant(), 0);
  EXPECT_TRUE(c(0).is_constant());
  EXPECT_EQ(c(-5).as_constant(), -5);
  EXPECT_EQ((c(3) * x + c(0)).as_constant(), std::nullopt);
  EXPECT_EQ(x.as_symbol(), SymbolId(1));
  EXPECT_EQ((c(2) * x).as_symbol(), std::nullopt);
  EXPECT_FALSE(DimExpr::overflowed().is_constant());
}

TEST(DimExprTest, OverflowIsStickyAndEqualToItself) {
  const DimExpr o = c(kMax) + c(1);
  EXPECT_TRUE(o.overflow());
  EXPECT_TRUE(o.terms().empty());
  EXPECT_TRUE((o + c(0)).overflow());
  EXPECT_EQ(o, c(kMin) - c(1));
  EXPECT_NE(o, c(0));
  EXPECT_EQ(DimExpr::div_exact(o, c(1)), std::nullopt);
  // One overflowing pair spoils the product even when the others are small.
  EXPECT_TRUE(((c(kMax / 2) * x + c(1)) * (c(3) * y + c(1))).overflow());
  // Sums landing on one monomial are checked as they accumulate.
  EXPECT_TRUE(((x + c(kMax)) * (x + c(1))).overflow());
  EXPECT_FALSE(((x + c(kMax)) * c(1)).overflow());
}

TEST(DimExprTest, ExactDivision) {
  struct Case {
    DimExpr dividend, divisor;
    std::optional<DimExpr> quotient;
  };
  const Case cases[] = {
      {c(6) * x + c(4), c(2), c(3) * x + c(2)},
      {c(6) * x + c(3), c(2), std::nullopt},
      {x * y, x, y},
      {x, y, std::nullopt},
      {c(7), c(0), std::nullopt},
      {c(0), x + c(1), c(0)},
      {c(0), c(0), c(0)},
      {x * x * y, x * y, x},
      {c(kMin), c(-1), std::nullopt},
      {x + c(1), x + c(1), std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(DimExpr::div_exact(k.dividend, k.divisor), k.quotient) << support::debug_string(k.dividend);
}

TEST(DimExprTest, ProductAndConstantDims) {
  EXPECT_EQ(DimExpr::product({}), c(1));
  const DimExpr f[] = {c(2), x, c(3)};
  EXPECT_EQ(DimExpr::product(f), c(6) * x);
  const DimExpr a[] = {c(2), x};
  EXPECT_EQ(constant_dims(a), std::nullopt);
  const DimExpr b[] = {c(2), c(-1)};
  EXPECT_EQ(constant_dims(b), (std::vector<int64_t>{2, -1}));
  EXPECT_EQ(constant_dims({}), std::vector<int64_t>{});
}

TEST(DimExprTest, HashAgreesWithEquality) {
  std::unordered_set<DimExpr, DimExprHash> set{x * y, y * x, c(2) * x, DimExpr::overflowed(), c(1) + c(kMax)};
  EXPECT_EQ(set.size(), 3u);
}

TEST(DimExprTest, DebugForm) {
  EXPECT_EQ(support::debug_string(c(2) * x + c(3)),
            "DimExpr { terms: {[]: 3, [SymbolId(1)]: 2}, overflow: false }");
  EXPECT_EQ(support::debug_string(DimExpr::overflowed()), "DimExpr { terms: {}, overflow: true }");
}

}  // namespace
}  // namespace dovra::shape_inference
