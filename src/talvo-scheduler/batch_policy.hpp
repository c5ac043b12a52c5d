// Checks of a workflow component's batch admission policy: every shape
// symbol it uses has an aggregation, and an assembled batch resolves every
// symbol and stays within every footprint limit. Also the error enumeration
// of batch materialisation, whose per-request variants the batch assembly
// reports itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "dovra-support/result.hpp"

namespace talvo::scheduler {

// How a shape symbol combines across the requests of one batch.
enum class SymbolAggregation : uint8_t {
  Sum,  // a packed or per-request count
  Max,  // a padded or invariant extent
};

struct BatchLimit {
  std::vector<std::string> dimensions;
  uint64_t max_total = 0;
};

struct BatchAdmissionPolicy {
  std::optional<uint64_t> max_contributions;  // absent: no row limit; never 0
  std::vector<BatchLimit> limits;             // in declaration order
  std::map<std::string, SymbolAggregation> aggregations;
  std::set<std::string> declared_symbols;
};

// Symbol name → its value after aggregation.
using MaterializedBatch = std::map<std::string, uint64_t>;

struct BatchMaterializationError {
  struct MissingAggregation {
    std::string symbol;
  };
  struct MissingDimension {
    uint64_t sequence_id = 0;
    std::string symbol;
  };
  struct MissingMaterializedDimension {
    std::string symbol;
  };
  struct DimensionOverflow {
    std::string symbol;
  };
  struct FootprintOverflow {
    std::vector<std::string> dimensions;
  };
  struct BudgetExceeded {
    uint64_t sequence_id = 0;
    std::vector<std::string> dimensions;
    uint64_t materialized = 0;
    uint64_t max_total = 0;
  };
  struct MaterializedBudgetExceeded {
    std::vector<std::string> dimensions;
    uint64_t materialized = 0;
    uint64_t max_total = 0;
  };
  struct ZeroContributionLimit {};
  std::variant<MissingAggregation, MissingDimension, MissingMaterializedDimension,
               DimensionOverflow, FootprintOverflow, BudgetExceeded, MaterializedBudgetExceeded,
               ZeroContributionLimit>
      v;

  std::string display() const;
  std::string debug() const;
};

void debug_write(std::string& out, const BatchMaterializationError& e);

using BatchResult = dovra::support::Result<void, BatchMaterializationError>;

// The policy's symbols (limit dimensions and declared symbols), ascending.
std::set<std::string> policy_symbols(const BatchAdmissionPolicy& policy);

BatchResult validate_batch_policy(const BatchAdmissionPolicy& policy);
BatchResult check_materialized_batch(const BatchAdmissionPolicy& policy,
                                     const MaterializedBatch& batch);

}  // namespace talvo::scheduler
