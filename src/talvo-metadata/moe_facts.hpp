// Mixture-of-experts facts of the model section: the experts' counts and
// sizes, their activation and their router. Unknown keys are skipped in both
// records; every expert count and size is required, even when it is 0.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "talvo-metadata/schema.hpp"

namespace talvo::metadata {

struct MoERouterSpec {
  std::string score_function;
  std::string selection_method;
  bool normalize_weights = false;
  float scaling_factor = 0;
  std::optional<size_t> group_count;
  std::optional<size_t> groups_per_token;
  std::optional<std::string> group_score;
  friend bool operator==(const MoERouterSpec&, const MoERouterSpec&) = default;
};
const RecordSchema& record_schema(const MoERouterSpec*);

struct MixtureOfExpertsSpec {
  std::string representation;  // free text, not a shape entry
  size_t routed_expert_count = 0;
  size_t shared_expert_count = 0;
  size_t experts_per_token = 0;
  size_t expert_intermediate_size = 0;
  size_t shared_expert_intermediate_size = 0;
  std::string activation;
  MoERouterSpec router;
  friend bool operator==(const MixtureOfExpertsSpec&, const MixtureOfExpertsSpec&) = default;
};
const RecordSchema& record_schema(const MixtureOfExpertsSpec*);

}  // namespace talvo::metadata
