#include "talvo-scheduler/batch_policy.hpp"

#include <fmt/format.h>

#include "dovra-support/overloaded.hpp"
#include "dovra-support/text.hpp"

namespace talvo::scheduler {

using BE = BatchMaterializationError;
using dovra::support::err;
using dovra::support::overloaded;

namespace {

// ["a", "b"]: the names quoted.
std::string names(const std::vector<std::string>& dimensions) {
  return dovra::support::debug_string(dimensions);
}

}  // namespace

std::string BatchMaterializationError::display() const {
  return std::visit(
      overloaded{
          [](const BE::MissingAggregation& e) {
            return fmt::format(
                "batch admission policy references shape symbol '{}' but declares no aggregation; "
                "classify it as a summed packed/request count or a maximum padded/invariant extent",
                e.symbol);
          },
          [](const BE::MissingDimension& e) {
            return fmt::format(
                "batch contribution for sequence {} does not resolve required shape symbol '{}'; "
                "bind every capacity symbol from the component's typed input contracts",
                e.sequence_id, e.symbol);
          },
          [](const BE::MissingMaterializedDimension& e) {
            return fmt::format(
                "materialized batch does not resolve required shape symbol '{}'; validate the "
                "assembled invocation against its typed component inputs before backend enqueue",
                e.symbol);
          },
          [](const BE::DimensionOverflow& e) {
            return fmt::format(
                "batch materialization overflowed while adding shape symbol '{}'; reject the group "
                "rather than wrapping its packed/request extent",
                e.symbol);
          },
          [](const BE::FootprintOverflow& e) {
            return fmt::format(
                "batch materialized footprint for dimensions {} overflows usize; reduce the group "
                "before allocation",
                names(e.dimensions));
          },
          [](const BE::BudgetExceeded& e) {
            return fmt::format(
                "batch contribution for sequence {} materializes {} units for dimensions {}, "
                "exceeding the component limit {}; reduce this request's item/padding extent or use "
                "an artifact with a larger declared capacity",
                e.sequence_id, e.materialized, names(e.dimensions), e.max_total);
          },
          [](const BE::MaterializedBudgetExceeded& e) {
            return fmt::format(
                "assembled batch materializes {} units for dimensions {}, exceeding the component "
                "limit {}; split or reject the group before backend enqueue",
                e.materialized, names(e.dimensions), e.max_total);
          },
          [](const BE::ZeroContributionLimit&) {
            return std::string(
                "batch policy max_contributions must be at least one when present; omit it for no "
                "scheduler row limit");
          },
      },
      v);
}

void debug_write(std::string& out, const BatchMaterializationError& err) {
  using dovra::support::DebugStruct;
  std::visit(overloaded{
                 [&](const BE::MissingAggregation& e) {
                   DebugStruct(out, "MissingAggregation").field("symbol", e.symbol).finish();
                 },
                 [&](const BE::MissingDimension& e) {
                   DebugStruct(out, "MissingDimension")
                       .field("sequence_id", e.sequence_id)
                       .field("symbol", e.symbol)
                       .finish();
                 },
                 [&](const BE::MissingMaterializedDimension& e) {
                   DebugStruct(out, "MissingMaterializedDimension").field("symbol", e.symbol).finish();
                 },
                 [&](const BE::DimensionOverflow& e) {
                   DebugStruct(out, "DimensionOverflow").field("symbol", e.symbol).finish();
                 },
                 [&](const BE::FootprintOverflow& e) {
                   DebugStruct(out, "FootprintOverflow").field("dimensions", e.dimensions).finish();
                 },
                 [&](const BE::BudgetExceeded& e) {
                   DebugStruct(out, "BudgetExceeded")
                       .field("sequence_id", e.sequence_id)
                       .field("dimensions", e.dimensions)
                       .field("materialized", e.materialized)
                       .field("max_total", e.max_total)
                       .finish();
                 },
                 [&](const BE::MaterializedBudgetExceeded& e) {
                   DebugStruct(out, "MaterializedBudgetExceeded")
                       .field("dimensions", e.dimensions)
                       .field("materialized", e.materialized)
                       .field("max_total", e.max_total)
                       .finish();
                 },
                 [&](const BE::ZeroContributionLimit&) { out += "ZeroContributionLimit"; },
             },
             err.v);
}

std::string BatchMaterializationError::debug() const { return dovra::support::debug_string(*this); }

std::set<std::string> policy_symbols(const BatchAdmissionPolicy& policy) {
  std::set<std::string> symbols = policy.declared_symbols;
  for (const BatchLimit& limit : policy.limits) symbols.insert(limit.dimensions.begin(), limit.dimensions.end());
  return symbols;
}

BatchResult validate_batch_policy(const BatchAdmissionPolicy& policy) {
  if (policy.max_contributions == uint64_t{0})
    return err(BatchMaterializationError{BE::ZeroContributionLimit{}});
  for (const std::string& symbol : policy_symbols(policy))
    if (!policy.aggregations.contains(symbol))
      return err(BatchMaterializationError{BE::MissingAggregation{symbol}});
  return dovra::support::ok;
}

BatchResult check_materialized_batch(const BatchAdmissionPolicy& policy,
                                     const MaterializedBatch& batch) {
  DOVRA_TRY(validate_batch_policy(policy));
  for (const std::string& symbol : policy_symbols(policy))
    if (!batch.contains(symbol))
      return err(BatchMaterializationError{BE::MissingMaterializedDimension{symbol}});
  for (const BatchLimit& limit : policy.limits) {
    uint64_t materialized = 1;
    for (const std::string& d : limit.dimensions)
      if (__builtin_mul_overflow(materialized, batch.at(d), &materialized))
        return err(BatchMaterializationError{BE::FootprintOverflow{limit.dimensions}});
    if (materialized > limit.max_total)
      return err(BatchMaterializationError{
          BE::MaterializedBudgetExceeded{limit.dimensions, materialized, limit.max_total}});
  }
  return dovra::support::ok;
}

}  // namespace talvo::scheduler
