#include <gtest/gtest.h>

#include "talvo-scheduler/batch_policy.hpp"

namespace talvo::scheduler {
namespace {

using S = SymbolAggregation;

BatchAdmissionPolicy policy() {
  BatchAdmissionPolicy p;
  p.max_contributions = 4;
  p.limits = {{{"rows", "tokens"}, 1000}, {{"images"}, 8}};
  p.aggregations = {{"rows", S::Sum}, {"tokens", S::Max}, {"images", S::Sum}, {"extra", S::Max}};
  p.declared_symbols = {"extra"};
  return p;
}

TEST(BatchPolicy, ValidPoliciesAndBatchesPass) {
  EXPECT_TRUE(validate_batch_policy(policy()).is_ok());
  EXPECT_TRUE(check_materialized_batch(policy(), {{"rows", 4}, {"tokens", 250}, {"images", 8}, {"extra", 1}}).is_ok());
  BatchAdmissionPolicy one = policy();
  one.max_contributions = 1;
  EXPECT_TRUE(validate_batch_policy(one).is_ok());
  one.max_contributions.reset();
  EXPECT_TRUE(validate_batch_policy(one).is_ok());
}

TEST(BatchPolicy, ZeroContributionsIsRefusedFirst) {
  BatchAdmissionPolicy p = policy();
  p.max_contributions = 0;
  p.aggregations.clear();
  EXPECT_EQ(validate_batch_policy(p).error().display(),
            "batch policy max_contributions must be at least one when present; omit it for no "
            "scheduler row limit");
}

TEST(BatchPolicy, TheFirstSymbolWithoutAggregationIsNamed) {
  BatchAdmissionPolicy p = policy();
  p.aggregations.erase("tokens");
  p.aggregations.erase("images");
  EXPECT_EQ(validate_batch_policy(p).error().display(),
            "batch admission policy references shape symbol 'images' but declares no aggregation; "
            "classify it as a summed packed/request count or a maximum padded/invariant extent");
  EXPECT_EQ(check_materialized_batch(p, {}).error().debug(), "MissingAggregation { symbol: \"images\" }");
}

TEST(BatchPolicy, MaterializedBatchesResolveEverySymbolWithinEveryLimit) {
  EXPECT_EQ(check_materialized_batch(policy(), {{"rows", 4}, {"tokens", 250}, {"images", 8}}).error().display(),
            "materialized batch does not resolve required shape symbol 'extra'; validate the "
            "assembled invocation against its typed component inputs before backend enqueue");
  auto over = check_materialized_batch(policy(), {{"rows", 4}, {"tokens", 251}, {"images", 8}, {"extra", 1}});
  EXPECT_EQ(over.error().display(),
            "assembled batch materializes 1004 units for dimensions [\"rows\", \"tokens\"], exceeding "
            "the component limit 1000; split or reject the group before backend enqueue");
  BatchAdmissionPolicy empty;
  empty.limits = {{{}, 0}};
  EXPECT_EQ(check_materialized_batch(empty, {}).error().debug(),
            "MaterializedBudgetExceeded { dimensions: [], materialized: 1, max_total: 0 }");
  BatchAdmissionPolicy huge;
  huge.limits = {{{"a", "b"}, UINT64_MAX}};
  huge.aggregations = {{"a", S::Sum}, {"b", S::Sum}};
  EXPECT_EQ(check_materialized_batch(huge, {{"a", uint64_t{1} << 32}, {"b", uint64_t{1} << 32}}).error().display(),
            "batch materialized footprint for dimensions [\"a\", \"b\"] overflows usize; reduce the "
            "group before allocation");
  EXPECT_TRUE(check_materialized_batch(huge, {{"a", uint64_t{1} << 32}, {"b", (uint64_t{1} << 32) - 1}}).is_ok());
}

TEST(BatchPolicy, AssemblyVariantTexts) {
  EXPECT_EQ((BatchMaterializationError{BatchMaterializationError::BudgetExceeded{7, {"rows"}, 9, 8}}).display(),
            "batch contribution for sequence 7 materializes 9 units for dimensions [\"rows\"], "
            "exceeding the component limit 8; reduce this request's item/padding extent or use an "
            "artifact with a larger declared capacity");
  EXPECT_EQ((BatchMaterializationError{BatchMaterializationError::MissingDimension{3, "t"}}).display(),
            "batch contribution for sequence 3 does not resolve required shape symbol 't'; bind "
            "every capacity symbol from the component's typed input contracts");
  EXPECT_EQ((BatchMaterializationError{BatchMaterializationError::DimensionOverflow{"t"}}).display(),
            "batch materialization overflowed while adding shape symbol 't'; reject the group "
            "rather than wrapping its packed/request extent");
}

}  // namespace
}  // namespace talvo::scheduler
